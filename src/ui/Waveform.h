#pragma once

// The test character on the line: the output test's "U" (0x55) in 7E1 as
// the line carries it at a row's rate (idle high, start bit, seven data
// bits least significant first, even parity, stop bit, idle again), and
// where a receiver running at another rate samples it. A UART receiver
// starts timing at the start bit's falling edge and samples each of the
// ten bits in what it takes for the bit's middle; at a rate that is off,
// the samples drift, most by the stop bit. The picture marks each sample
// green when it falls in the bit it is meant for and red when it does not.

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "PictureScene.h"
#include "model/RateTable.h"

class QComboBox;
class QLabel;

namespace ravok::ui {

inline constexpr int kFrameBits = 10;  // start, 7 data, parity, stop

// The line's level in each bit of the frame, start bit first: true is high
// (mark).
std::array<bool, kFrameBits> TestCharacterFrame();

struct WaveformSetup {
    double lineRate = 0;      // bits per second the line runs at (> 0)
    double receiverRate = 0;  // the receiver's (> 0)
    QString lineName;         // e.g. "842105 baud"
    QString receiverName;     // e.g. "258695 baud, the same registers at 14.7456 MHz"
    char decimalSeparator = '.';
};

struct SamplePoint {
    double us = 0;  // after the start bit's falling edge
    // The bit of the line's frame the sample falls in: 0 the start bit to 9
    // the stop bit; -1 before the frame, kFrameBits or more after it.
    int lineBit = 0;
    bool high = true;  // the level it reads
    bool Right(int sample) const { return lineBit == sample; }
};

// The receiver's ten samples, the start bit's first.
std::vector<SamplePoint> SamplePoints(const WaveformSetup& setup);

// How far the receiver's stop-bit sample is from the stop bit's middle, in
// the line's bit times: positive when it comes late (the receiver is slower).
double StopSampleOffset(const WaveformSetup& setup);

// The picture's title: the line's rate, its bit time and the receiver's.
QString WaveformTitle(const WaveformSetup& setup);

// Where the picture put things, for whoever looks at it afterwards.
struct WaveformLayout {
    QRectF plot;         // the time axis runs along its width
    double startUs = 0;  // the time at plot.left()
    double endUs = 0;    // the time at plot.right()
    double highY = 0;    // the trace's two levels
    double lowY = 0;
    double XForTime(double us) const {
        return plot.left() + (us - startUs) / (endUs - startUs) * plot.width();
    }
};

// Colours the tests look for.
inline const QColor kTraceColor = QColor(0x1f, 0x3a, 0x93);
inline const QColor kRightSampleColor = QColor(0x1a, 0x8f, 0x3a);
inline const QColor kWrongSampleColor = QColor(0xd0, 0x20, 0x20);

// The picture at `size`, its texts in `font` (a pixel size is best: the
// SVG takes it as it stands).
Scene BuildWaveformScene(const WaveformSetup& setup, QSize size, const QFont& font,
                         WaveformLayout* layout = nullptr);

// Paints the current scene at the widget's size.
class WaveformView : public QWidget {
  public:
    explicit WaveformView(QWidget* parent = nullptr);
    void SetSetup(const WaveformSetup& setup);
    const WaveformSetup& Setup() const { return setup_; }
    // The picture as painted at `size`.
    Scene SceneAt(QSize size, WaveformLayout* layout = nullptr) const;
    QSize sizeHint() const override { return {860, 300}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    WaveformSetup setup_;
};

// The window around it: which receiver to show, and the exports. It
// follows the row picked in the settings list.
class WaveformWindow : public QWidget {
    Q_OBJECT
  public:
    explicit WaveformWindow(QWidget* parent, char decimalSeparator);

    // The row whose rate the line runs at.
    void SetSetting(const DivisorSetting& setting);
    // The rate-finder's target, when its edit holds a valid one.
    void SetTarget(std::optional<double> target);

    WaveformView* View() const { return view_; }
    QComboBox* ReceiverBox() const { return receiver_; }
    QLabel* Status() const { return status_; }

    // Writes the picture as it is shown; false, with the reason in the
    // status line, when the file cannot be written.
    bool SavePng(const QString& path);
    bool SaveSvg(const QString& path);

  private:
    void Update();
    void SaveAs(bool svg);
    QSize ExportSize() const;

    char decimalSeparator_;
    std::optional<DivisorSetting> setting_;
    std::optional<double> target_;
    WaveformView* view_;
    QComboBox* receiver_;
    QLabel* status_;
};

}  // namespace ravok::ui
