// The nested busy cursor. The counter lives here; the cursor itself is set by a hook that only the UI
// library installs, so console programs link no GUI.
#pragma once

#include <functional>

namespace tarnel {

// Called with true to show the hour-glass and false to restore the default cursor.
using THourGlassHook = std::function<void(bool busy)>;
void SetHourGlassHook(THourGlassHook hook);

void ShowHourGlass();
// Never below 0; the default cursor returns when the counter reaches 0.
void HideHourGlass();
void ResetHourGlass();
int HourGlassCount();

// Shows the hour-glass for the life of the guard, whatever way the scope is left.
class THourGlassGuard {
public:
    THourGlassGuard() { ShowHourGlass(); }
    ~THourGlassGuard() { HideHourGlass(); }
    THourGlassGuard(const THourGlassGuard&) = delete;
    THourGlassGuard& operator=(const THourGlassGuard&) = delete;
};

}  // namespace tarnel
