#include "Tarnel.HourGlass.h"

namespace tarnel {

namespace {

// Main thread only, as the cursor it stands for.
int g_count = 0;
THourGlassHook g_hook;

void SetCursor(bool busy)
{
    if (g_hook)
        g_hook(busy);
}

}  // namespace

void SetHourGlassHook(THourGlassHook hook)
{
    g_hook = std::move(hook);
}

void ShowHourGlass()
{
    SetCursor(true);
    ++g_count;
}

void HideHourGlass()
{
    if (g_count > 0)
        --g_count;
    if (g_count == 0)
        SetCursor(false);
}

void ResetHourGlass()
{
    g_count = 0;
    SetCursor(false);
}

int HourGlassCount()
{
    return g_count;
}

}  // namespace tarnel
