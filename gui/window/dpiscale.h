// The window's display scale: every pixel size of the window and its dialogs is a size at 96 dpi multiplied by it
// and truncated. It is the primary screen's logical dots per inch divided by 96, computed once. Qt already scales
// for high-density screens (the device pixel ratio), and then reports 96 logical dpi, so nothing is scaled twice;
// a desktop that asks for larger fonts by its dpi setting gets larger widgets. GUI thread only.
#pragma once

namespace kr::gui {

// The scale; 1.0 without a screen.
float dpiScale();
// Fixes the scale (tests); 0 or less makes the next dpiScale() compute it again.
void setDpiScale(float scale);
// A size at 96 dpi, scaled and truncated towards zero.
int scaled(int pixels);

}  // namespace kr::gui
