#!/usr/bin/python3
"""Draws a 300 dpi A4 page of known English and Chinese text for the OCR tests
and benchmark, and lists where every word's ink lies.

  make-ocr-page.py PAGE.png WORDS.tsv [--full]

WORDS.tsv has one word a line: text, then its ink box in pixels (left, top,
right, bottom; right and bottom exclusive), then its line number. --full fills
the page with text, as a benchmark page should be.
"""
import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT, DPI = 2480, 3508, 300
LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
CJK_SC_INDEX = 2  # Noto Sans CJK SC within the collection

ENGLISH = [
    "Velmora turns scanned pages into one searchable document.",
    "Every word found on the picture is laid over it as invisible",
    "text, so a reader can search, select and copy the page while",
    "it still shows the scan exactly as it was taken.",
    "Invoice 2041 was paid on the fourth of March by bank transfer.",
    "The quick brown fox jumps over the lazy dog near the river.",
]
# Written without blanks, as Chinese is: each line is one word here.
CHINESE = [
    "扫描的文件现在可以搜索了",
    "我们把每一张图片转换成文档",
    "每一页上面都有看不见的文字",
    "今天天气很好适合出去散步",
]
FILLER = [
    "Searchable scans save time when someone has to find a name,",
    "a number or a date in a pile of pages handed in together.",
    "The text layer follows each word so that selecting a line",
    "marks exactly the words that the picture shows to the eye.",
]


def draw_lines(draw, lines, font, top, left, line_height, gap, first_line, words):
    y = top
    for n, line in enumerate(lines):
        x = left
        for word in line.split(" "):
            # The ink of this word alone: its box as the eye sees it.
            box = draw.textbbox((x, y), word, font=font)
            mask = Image.new("L", (WIDTH, HEIGHT), 0)
            ImageDraw.Draw(mask).text((x, y), word, font=font, fill=255)
            ink = mask.getbbox()
            draw.text((x, y), word, font=font, fill=0)
            words.append((word, *ink, first_line + n))
            x = box[2] + gap
        y += line_height
    return y


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    full = "--full" in sys.argv[3:]
    page = Image.new("L", (WIDTH, HEIGHT), 255)
    draw = ImageDraw.Draw(page)
    latin = ImageFont.truetype(LATIN, 50)  # 12 pt at 300 dpi
    cjk = ImageFont.truetype(CJK, 58, index=CJK_SC_INDEX)
    words = []
    y = draw_lines(draw, ENGLISH, latin, 300, 250, 80, 28, 0, words)
    y = draw_lines(draw, CHINESE, cjk, y + 80, 250, 100, 58, len(ENGLISH), words)
    if full:
        lines = len(ENGLISH) + len(CHINESE)
        while y + 80 < HEIGHT - 300:
            y = draw_lines(draw, FILLER, latin, y + 40, 250, 80, 28, lines, words)
            lines += len(FILLER)
    page.save(sys.argv[1], dpi=(DPI, DPI))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        for w in words:
            out.write("\t".join(str(v) for v in w) + "\n")


if __name__ == "__main__":
    main()
