// The process-wide cancel flag polled by long measurements and waits: cleared
// by start, set by cancel, stop, the destructor and a console Ctrl-C handler.
#pragma once

namespace lineest {

bool cancel_requested();
void set_cancel_requested(bool on);

}  // namespace lineest
