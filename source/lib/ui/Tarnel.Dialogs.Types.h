// How a subnet chooser lets the user choose, and how ticking a box spreads through the tree.
#pragma once

namespace tarnel {

enum TVSTSelectType { stSingleSelect, stMultiSelect, stCheckBoxes };

enum TVSTCheckControl : unsigned {
    ccNone = 1u << 0,
    ccForceChildrenChecked = 1u << 1,
    ccForceChildrenUnchecked = 1u << 2,
    ccForceParentsChecked = 1u << 3,
    ccForceParentsUnchecked = 1u << 4,
};
using TVSTCheckControls = unsigned;

// The set as the chooser keeps it: one children rule, unticking parents wins over ticking children, and
// ccNone exactly when nothing else is asked for.
inline TVSTCheckControls NormaliseCheckControls(TVSTCheckControls value)
{
    if ((value & ccForceChildrenChecked) && (value & ccForceChildrenUnchecked))
        value &= ~unsigned(ccForceChildrenUnchecked);
    if (value & ccForceParentsUnchecked)
        value &= ~unsigned(ccForceChildrenChecked);
    if (value == 0)
        return ccNone;
    if (value != ccNone)
        value &= ~unsigned(ccNone);
    return value;
}

} // namespace tarnel
