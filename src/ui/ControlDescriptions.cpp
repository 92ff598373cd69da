/*
 * Matches a constant table of object names and English texts with the widgets under a window, and
 * sets the matching texts for assistive technology to read. The table is the only state, so a
 * second call simply sets the texts again. The controls must exist and carry their object names
 * before the walk; one created or named later stays undescribed. A name found on only one side, in
 * the table or in the window, is passed over without a message.
 */
#include "ControlDescriptions.h"

#include <QCoreApplication>
#include <QWidget>

namespace ravok::ui {

namespace {

// One row of the table. The pointers refer to string literals, so a row owns nothing and the table
// can be constexpr. The object name is the lookup key and must equal the widget's letter for
// letter; the two texts are English and also serve as the keys for their translations.
struct Description {
    const char* objectName;
    const char* name;
    const char* description;
};

// The test buttons speak their captions' value as well: seven buttons that
// all begin "Try setting 842105 baud" are told apart at the end.
constexpr Description kDescriptions[] = {
    {"COMLabel", "Port status", "How many ports are selected, or how a running check goes"},
    {"COMEditA", "Port A",
     "Port A: a port number from 1 to 255 or a device path such as /dev/ttyUSB0. The "
     "output tests and the line check send from it."},
    {"COMEditB", "Port B",
     "Port B: a port number from 1 to 255 or a device path. The row test opens it too; "
     "the line check receives on it."},
    {"BaudLabel", "Picked rate", "The picked rate in megabaud and the test pattern's frequency"},
    {"Button4", "Code 71000304, no action", "Shows the code word 71000304; it does nothing"},
    {"cbTestOnSelectBaud", "Output test on pick",
     "When ticked, picking a row of the settings list runs an output test on ports A and B"},
    {"lbPossibleBauds", "Possible baud rates",
     "Every rate the registers reach from 48 MHz; picking one narrows the settings list"},
    {"TargetBaudEdit", "Target rate",
     "A rate to look for; Up and Down step through the rates nearby, Enter selects it"},
    {"TargetBaudButton", "Select target rate", "Selects the rate shown below in the rate list"},
    {"TargetBaudLabel", "Nearest rate", "The rate nearest to the target and how far off it is"},
    {"lbWaysToGetBaud", "Possible baud codes",
     "The register settings of the rates listed; picking one shows its code word"},
    {"lbBaudCodeBinary", "Selected code word", "The picked setting's code word, field by field"},
    {"baudCodeUSR", "USR field", "Bits 30 to 28 of the code word"},
    {"baudCodeSCR", "SCR field", "Bits 27 to 24 of the code word"},
    {"baudCodeDLH", "DLH field", "Bits 23 to 16 of the code word"},
    {"baudCodeDLL", "DLL field", "Bits 15 to 8 of the code word"},
    {"baudCodeM", "M field", "Bits 7 to 3 of the code word"},
    {"baudCodeN", "N field", "Bits 2 to 0 of the code word"},
    {"Button1", "Test 833000 baud by value", "Output test on port A at 833000 baud"},
    {"Button3", "Test 842105 baud by value", "Output test on port A at 842105 baud"},
    {"Button2", "Test code 70000303", "Output test on port A with the code word 70000303"},
    {"Button5", "Test code 71000304", "Output test on port A with the code word 71000304"},
    {"Button6", "Test code 72000305", "Output test on port A with the code word 72000305"},
    {"Button7", "Test code 73000306", "Output test on port A with the code word 73000306"},
    {"Button8", "Test code 74000307", "Output test on port A with the code word 74000307"},
    {"cbN", "N register", "Shows the register's name; it does nothing"},
    {"cbM", "M register", "Shows the register's name; it does nothing"},
    {"cbSCR", "SCR register", "Shows the register's name; it does nothing"},
    {"cbDLL", "DLL register", "Shows the register's name; it does nothing"},
    {"ResultMemo", "Result log",
     "What the tests did; its context menu saves it to a file or copies it"},
    {"GroupBoxLineCheck", "Line check", "Checks that characters cross from port A to port B"},
    {"btnLineCheck", "Check line A to B",
     "Sends a test pattern from port A and checks what arrives at port B"},
    {"seLineCheckSeconds", "Line check time",
     "How long the check sends, in seconds; 0 runs until stopped"},
    {"cbLineCheckFraming", "Line check framing", "Data bits, parity and stop bits of the check"},
    {"cbLineCheckFlow", "Line check flow control",
     "Who holds the sender back: nobody, the RTS and CTS lines, or XON and XOFF"},
    {"cbLineCheckLoopback", "Internal loopback",
     "Port A's UART loops its output back inside the chip: port A alone, no plug"},
    {"cbLineCheckCodeWord", "Send code word",
     "Sets both ports to the code word instead of the truncated rate"},
    {"btnLineCheckStop", "Stop line check", "Ends the running check; it reports what it saw"},
    {"lbLineCheckStatus", "Line check status", "How the running or last check goes"},
};

}  // namespace

// One walk over the window's widgets, each looked up by name: a search of
// the window for each name cost as much as the rest of the descriptions.
void DescribeControls(QWidget* window) {
    // The search goes through children at every depth, so controls inside group boxes are reached,
    // but the window itself is not among them. Widgets that share an object name get the same
    // texts.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString name = widget->objectName();
        // No row has an empty key, so skipping an unnamed widget only saves a pass through the
        // table.
        if (name.isEmpty()) continue;
        for (const Description& d : kDescriptions) {
            // The whole name is compared, case included: "btnLineCheckStop" passes by the row of
            // "btnLineCheck" and goes on to its own.
            if (name != QLatin1String(d.objectName)) continue;
            // Translated at the time of the call, in the context "TMainForm"; a text without a
            // translation comes back in English.
            widget->setAccessibleName(QCoreApplication::translate("TMainForm", d.name));
            widget->setAccessibleDescription(
                QCoreApplication::translate("TMainForm", d.description));
            // The keys are unique, so nothing further can match; of two rows with one key the
            // later would never be used.
            break;
        }
    }
}

}  // namespace ravok::ui
