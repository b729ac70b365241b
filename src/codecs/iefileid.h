// Which file a stream reads, for the readers that remember work between two
// loads of the same file (the canvas after a frame, the count of its pages).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "iestream.h"

// The file as it is now: a file changed since (size or modification time)
// is a different one. Streams that are not regular files have no identity.
struct TIEFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t modifiedNs = 0;
  int64_t start = 0;  // where the picture data begins in the file

  static bool Of(TIEStream& stream, TIEFileIdentity& id) {
    auto* file = dynamic_cast<TIEFileStream*>(&stream);
    struct stat st;
    if (!file || ::fstat(file->Handle(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.start = stream.Position();
    return true;
  }
  bool operator==(const TIEFileIdentity&) const = default;
};

// What a reader learnt of a whole file from its headers, kept for the next
// load of the same file on this thread: a document of all its frames loads it
// once per frame, and walking every header each time would cost the square of
// the frame count.
struct TIEFileSurvey {
  int64_t frames = 0;  // frames or pages
  int64_t pixels = 0;  // decoding all of them, as IEFileWithinBudget counts
  int64_t width = 0, height = 0;  // the largest picture (an animation's canvas)
};

class TIEFileSurveyCache {
public:
  // The survey of the file whose data begins at start in the stream, made by
  // survey(stream) with the stream there when this file is not the one
  // remembered. The stream's position comes back.
  template <class F>
  TIEFileSurvey Get(TIEStream& stream, int64_t start, F&& survey) {
    TIEFileIdentity id;
    bool known = TIEFileIdentity::Of(stream, id);
    id.start = start;
    if (known && fValid && fFile == id) return fSurvey;
    const int64_t position = stream.Position();
    stream.SetPosition(start);
    TIEFileSurvey s = survey(stream);
    stream.SetPosition(position);
    fValid = known;
    if (known) fFile = id, fSurvey = s;
    return s;
  }

private:
  bool fValid = false;
  TIEFileIdentity fFile;
  TIEFileSurvey fSurvey;
};
