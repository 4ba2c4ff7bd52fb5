#pragma once
// The window as assistive technology sees it (Qt's AT-SPI bridge on Linux): every control
// with a role, a name and, where it helps, a description, and a keyboard path through the
// login. The window is drawn from pictures, so without this its buttons are unnamed labels.

namespace lks {

class LauncherPanel;

// Names the panel's controls, gives the image buttons the push-button role with a press
// action and the news view the document role, and sets the Tab order: user name, password,
// Remember Me, Play, then the settings, minimise and close buttons and the news.
void makeAccessible(LauncherPanel& panel);

} // namespace lks
