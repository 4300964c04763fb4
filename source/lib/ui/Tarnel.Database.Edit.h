// The component through which windows change the address structure. Each change is an action: it is announced,
// the status lines are reset, the hour-glass and the progress indicator show, progress is reported, the user may
// cancel, and everything is closed again whatever happens. Its one action here moves subnets under a new parent.
#pragma once

#include "Tarnel.Database.Session.h"
#include "Tarnel.Lists.IP.h"
#include "Tarnel.Lists.h"
#include "Tarnel.UI.ProgressIndicator.h"

#include <QPointer>
#include <functional>

namespace tarnel {

enum TProgressDisplayType { pdtNone, pdtPrimaryStatusOnly, pdtPrimaryOnly, pdtBoth };
enum TProgressType { ptPrimary, ptSecondary, ptPrimaryReset, ptSecondaryReset, ptDebug };
enum TInputType : unsigned {
    itNone = 1u << 0,
    itMoveAddressesToParent = 1u << 1,
    itDeleteNodeWithAllocatedChildren = 1u << 2,
    itDeleteNodeChildren = 1u << 3,
    itDeleteNode = 1u << 4,
    itDeleteAddresses = 1u << 5,
    itAddAddressesAlreadyAllocated = 1u << 6,
    itAddAddresses = 1u << 7,
    itSubnetDivideHasChildren = 1u << 8,
    itSubnetDivideNoChildren = 1u << 9,
    itSubnetDivideMoveAddresses = 1u << 10,
    itFlattenSubnet = 1u << 11,
    itUpgradeDatabase = 1u << 12,
    itCreateDatabase = 1u << 13,
    itDeleteDatabase1 = 1u << 14,
    itDeleteDatabase2 = 1u << 15,
    itRepairDatabase = 1u << 16,
};
using TInputTypes = unsigned;
inline constexpr TInputTypes kAllInputTypesButNone = 0x1FFFFu & ~unsigned(itNone);

class TTarnelDBEdit : public TTarnelDBDataComponent {
    Q_OBJECT
public:
    using TOnBeginAction = std::function<void(TTarnelDBEdit* sender, const QString& actionDescription,
                                              TProgressDisplayType displayType, bool allowCancel, bool canUndo)>;
    using TOnEndAction = std::function<void(TTarnelDBEdit* sender, bool cancelled)>;
    using TOnProgress = std::function<void(TTarnelDBEdit* sender, int progressPos, int progressMax,
                                           const QString& status, TProgressType progressType, bool& cancel)>;

    explicit TTarnelDBEdit(QObject* owner = nullptr);

    TProgressIndicator* ProgressIndicator() const { return m_indicator; }
    void SetProgressIndicator(TProgressIndicator* value) { m_indicator = value; }
    bool NoRollbackOnError = false;
    TOnBeginAction OnBeginAction;
    TOnEndAction OnEndAction;
    TOnProgress OnProgress;
    // Kept for hosts; the actions here neither read nor fire them.
    TInputTypes UserInputTypes = kAllInputTypesButNone;
    bool AutoTransactions = false;
    bool QueryHourGlass = false;
    bool AllowPartialSubnets = false;
    std::function<void(TTarnelDBEdit*, TInputType, const QString&, int, int&)> OnUserInput;
    std::function<void(TTarnelDBEdit*, const TIPList&, const TIPList&, bool&)> OnSubnetOverlap;
    std::function<void(TTarnelDBEdit*, QString&, QString&)> OnGetIPAddressRange;

    void BeginAction(const QString& actionDescription, TProgressDisplayType displayType, bool allowCancel, bool canUndo,
                     bool fireEvent);
    void EndAction(bool fireEvent);
    // Reports to the host and the indicator; a cancel (the host's or the indicator's) raises the silent abort
    // once per action.
    void DoProgress(int progressPos, int progressMax, const QString& status, TProgressType progressType, bool& cancel);
    // Moves the groups and subnets of subnetIDs under newParentID (0: the top level of their network), in the
    // session's open transaction. The move is whole or nothing: a failure or a cancel undoes the rows already
    // moved. False when the list is empty (nothing happened).
    bool MoveItems(const TInt64List& subnetIDs, int64_t newParentID);

    bool Cancelled() const { return m_cancel; }

private:
    QPointer<TProgressIndicator> m_indicator;
    bool m_cancel = false;
    bool m_aborted = false;
};

} // namespace tarnel
