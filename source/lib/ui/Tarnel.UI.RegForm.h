// Keeps a main window's position, size and state under RegistryRoot, loaded when the window's layout is set up
// and saved when the component goes with its window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace tarnel {

class TRegForm : public QObject {
    Q_OBJECT
public:
    // owner must be a top-level window (the component's form); anything else raises
    // "RegForm components can only be placed on a TForm".
    explicit TRegForm(QWidget* owner);
    // Saves the position while the window still exists.
    ~TRegForm() override;

    // Called by the owner once its layout is read; loads the position when AutoLoad.
    void Loaded();
    void LoadPosition();
    void SavePosition();

    QWidget* Form() const { return m_form; }
    QString RegKey = QStringLiteral("Position\\");
    bool AutoLoad = true;

private:
    QPointer<QWidget> m_form;
};

} // namespace tarnel
