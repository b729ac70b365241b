# bash completion for velmora-cli                          -*- shell-script -*-

_velmora_cli() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -o | --output)
      _filedir pdf
      return
      ;;
    --from-file)
      _filedir
      return
      ;;
    --paper)
      COMPREPLY=($(compgen -W 'A0 A1 A2 A3 A4 A5 A6 B5 us-letter us-legal us-ledger us-tabloid first custom picture' -- "$cur"))
      return
      ;;
    --landscape)
      # Its one value, or the pictures that follow a plain --landscape.
      COMPREPLY=($(compgen -W 'auto' -- "$cur"))
      _filedir
      return
      ;;
    --ocr)
      # The installed languages, as the engine names them; several join with +.
      local data=${TESSDATA_PREFIX:-/usr/share/tesseract-ocr/5/tessdata} lang langs=()
      for lang in "$data"/*.traineddata; do
        [[ -e $lang ]] && lang=${lang##*/} && langs+=("${lang%.traineddata}")
      done
      local head=${cur%+*}
      if [[ $cur == *+* ]]; then
        COMPREPLY=($(compgen -P "$head+" -W "${langs[*]}" -- "${cur##*+}"))
      else
        COMPREPLY=($(compgen -W "${langs[*]}" -- "$cur"))
      fi
      return
      ;;
    --position)
      COMPREPLY=($(compgen -W 'top-left top top-right left center right bottom-left bottom bottom-right' -- "$cur"))
      return
      ;;
    --compression)
      COMPREPLY=($(compgen -W 'none rle g4 g3 jpeg lzw' -- "$cur"))
      return
      ;;
    --size | --scale | --margin | --quality | -j | --jobs | --max-pixels | --title | --author | --subject | --keywords)
      # A value of the user's own.
      return
      ;;
    -h | --help | -V | --version | --list-formats)
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-o --output --from-file --null --first-frame-only --paper --landscape --size
      --scale --margin --position --compression --quality --keep-jpeg --ocr -j --jobs --max-pixels --title --author --subject
      --keywords --sort --info --list-formats -q --quiet -V --version -h --help' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  # Pictures and folders of pictures; the program skips what it cannot read.
  _filedir
} &&
  complete -F _velmora_cli velmora-cli

# ex: filetype=sh
