// A hidden mode of the executable that draws the window with given pictures
// and writes it as a PNG, for the documentation. Chosen by environment:
//   VELMORA_SCREENSHOT=out.png            the picture to write (turns the mode on)
//   VELMORA_SCREENSHOT_LANGUAGE=Chinese   the language (default English)
//   VELMORA_SCREENSHOT_PROGRESS=1         show the progress panel of a conversion
//   VELMORA_SCREENSHOT_WINDOW=main        what to draw: "main" (default), "preview-image"
//                                         (the image preview of one entry) or
//                                         "preview-page" (the page preview beside the
//                                         main window, both as placed on the screen)
//   VELMORA_SCREENSHOT_ENTRY=name.jpg     the entry the image preview shows (file
//                                         name); default the second entry
// The picture files are the program's arguments. Options.ini is not touched.
#pragma once

#include <QStringList>

bool ScreenshotRequested();
// Returns the process exit status: 0 written, 1 failed.
int RunScreenshot(const QStringList& files);
