// A hidden mode of the executable that draws the window with given pictures
// and writes it as a PNG, for the documentation. Chosen by environment:
//   VELMORA_SCREENSHOT=out.png            the picture to write (turns the mode on)
//   VELMORA_SCREENSHOT_LANGUAGE=Chinese   the language (default English)
//   VELMORA_SCREENSHOT_PROGRESS=1         show the progress panel of a conversion
// The picture files are the program's arguments. Options.ini is not touched.
#pragma once

#include <QStringList>

bool ScreenshotRequested();
// Returns the process exit status: 0 written, 1 failed.
int RunScreenshot(const QStringList& files);
