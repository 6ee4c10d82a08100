#pragma once

namespace halvorn {

// Whether the window can open: a platform the user chose (offscreen, vnc, ...), an X display
// that accepts a connection, or a Wayland socket that does. A display that is named but cannot
// be reached (a stale DISPLAY over ssh, root without the X authority) would make the toolkit
// abort, so it is tried here first.
bool DisplayReachable();

}  // namespace halvorn
