#pragma once

// What the libraries preloaded into the real client share: each plays or watches a customer from
// the application object's construction on (Q_COREAPP_STARTUP_FUNCTION), and reports what it does
// on standard error for the test or script that started the program to read.

#include <QString>

#include <functional>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QMainWindow;
class QMessageBox;
class QWidget;

namespace driverkit {

// Milliseconds on the monotonic clock, the clock the tests stamp their own events with.
long long monotonicMs();

// Writes "TAG line", or "TAG MS line" with the monotonic clock, to standard error, flushed at once
// so that each step reaches the reader when it happens.
class Reporter
{
public:
    enum class Stamp { None, Monotonic };

    constexpr explicit Reporter(const char *tag, Stamp stamp = Stamp::None)
        : tag(tag)
        , stamp(stamp)
    {
    }
    void operator()(const QString &line) const;

private:
    const char *tag;
    Stamp stamp;
};

// The program's main window once it shows; null before.
QMainWindow *shownWindow();

// The visible widget of that name inside window, or null: a page left over from an earlier route
// may linger hidden until it is deleted.
QWidget *visiblePage(QWidget *window, const QString &name);

// The Activation page's form inside scope.
struct ActivationForm
{
    QComboBox *versions = nullptr;
    QLineEdit *phone = nullptr;
    QAbstractButton *activate = nullptr;

    // Whether the form is there and its version list has loaded.
    bool ready() const;
    // Types the number and presses "立即激活"; only on a ready form.
    void press(const QString &number) const;
};
ActivationForm activationForm(QWidget *scope);

// Presses the box's OK.
void dismiss(QMessageBox *box);

enum class Next { Again, Stop };
using BoxStep = std::function<Next(QMessageBox *box)>;
using WindowStep = std::function<Next(QMainWindow *window)>;

// Looks at the program every intervalMs on the GUI thread until a step answers Stop: a message box
// the program shows goes to onBox, or is left alone when onBox is empty; otherwise, once the main
// window shows, it goes to onWindow. The clock rests while a step runs, so a step that opens a
// nested event loop is not entered again from inside it.
void watch(int intervalMs, BoxStep onBox, WindowStep onWindow);

} // namespace driverkit
