#pragma once

// The line check over time: the rate the line was measured at and its
// errors (per second, and in total) against the seconds since the first
// character, fed by the check's progress reports while it runs and kept
// after it ends, until the next check starts.

#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "PictureScene.h"
#include "linecheck/LineCheck.h"

class QLabel;
class QTimer;

namespace ravok::ui {

// What the plot draws, as the reports gave it.
class LineCheckSeries {
  public:
    struct Point {
        double seconds = 0;
        std::optional<double> rate;  // none until the check has measured one
        std::uint64_t errors = 0;    // corrupted, lost and extra, in total
    };

    // A long check keeps at most about this many points: past it every
    // other one goes (the per-second errors keep every second).
    static constexpr std::size_t kMaxPoints = 8192;

    // A new check: `expectedRate` in bits per second (> 0), `plannedSeconds`
    // its length (0 when it runs until stopped), `tolerancePpm` how far the
    // measured rate may be off.
    void Begin(QString title, double expectedRate, double plannedSeconds, double tolerancePpm);
    void Add(const linecheck::LineCheckProgress& progress);
    // The check's own figures close the series; `outcome` is its status.
    void End(const linecheck::LineCheckResult& result, QString outcome);

    bool Running() const { return running_; }
    bool Empty() const { return points_.empty(); }
    const QString& Title() const { return title_; }
    const QString& Outcome() const { return outcome_; }
    double ExpectedRate() const { return expectedRate_; }
    double PlannedSeconds() const { return plannedSeconds_; }
    double TolerancePpm() const { return tolerancePpm_; }
    const std::vector<Point>& Points() const { return points_; }
    // Errors found in each second: entry k holds those reported after k
    // and up to k + 1 seconds.
    const std::vector<std::uint64_t>& ErrorsPerSecond() const { return perSecond_; }

  private:
    void Append(double seconds, std::optional<double> rate, std::uint64_t errors);

    QString title_;
    QString outcome_;
    double expectedRate_ = 0;
    double plannedSeconds_ = 0;
    double tolerancePpm_ = 0;
    bool running_ = false;
    std::vector<Point> points_;
    std::vector<std::uint64_t> perSecond_;
};

// Where the plot put things.
struct LineCheckPlotLayout {
    QRectF rateArea;        // the measured rate against time
    QRectF errorArea;       // the errors against time
    double endSeconds = 1;  // the time axis runs from 0 to this
    double rateLow = 0, rateHigh = 1;
    double perSecondHigh = 1;  // the left axis of the errors
    double totalHigh = 1;      // their right axis
    double X(double seconds) const {
        return rateArea.left() + seconds / endSeconds * rateArea.width();
    }
    double YRate(double rate) const {
        return rateArea.bottom() - (rate - rateLow) / (rateHigh - rateLow) * rateArea.height();
    }
    double YPerSecond(double errors) const {
        return errorArea.bottom() - errors / perSecondHigh * errorArea.height();
    }
    double YTotal(double errors) const {
        return errorArea.bottom() - errors / totalHigh * errorArea.height();
    }
};

inline const QColor kRateColor = QColor(0x1f, 0x3a, 0x93);
inline const QColor kTotalErrorsColor = QColor(0x90, 0x10, 0x10);
inline const QColor kPerSecondColor = QColor(0xf0, 0x90, 0x90);

// `now`: while the check runs, the seconds it has run, for the time axis
// and a cursor.
Scene BuildLineCheckPlotScene(const LineCheckSeries& series, QSize size, const QFont& font,
                              char decimalSeparator, std::optional<double> now = std::nullopt,
                              LineCheckPlotLayout* layout = nullptr);

class LineCheckPlotView : public QWidget {
  public:
    LineCheckPlotView(const LineCheckSeries& series, char decimalSeparator, QWidget* parent);
    Scene SceneAt(QSize size, LineCheckPlotLayout* layout = nullptr) const;
    QSize sizeHint() const override { return {760, 420}; }
    // The seconds the check has run by now, between two reports.
    void Reported() { sinceReport_.start(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<double> Now() const;

    const LineCheckSeries& series_;
    char decimalSeparator_;
    QElapsedTimer sinceReport_;
};

// The plot's own window, with a Save button; made the first time a check
// starts, shown when asked for.
class LineCheckPlotWindow : public QWidget {
    Q_OBJECT
  public:
    LineCheckPlotWindow(QWidget* parent, char decimalSeparator);

    void Begin(QString title, double expectedRate, double plannedSeconds, double tolerancePpm);
    void Add(const linecheck::LineCheckProgress& progress);
    void End(const linecheck::LineCheckResult& result, QString outcome);

    const LineCheckSeries& Series() const { return series_; }
    LineCheckPlotView* View() const { return view_; }
    QLabel* Status() const { return status_; }

    // The plot as a PNG; false, with the reason in the status line, when the
    // file cannot be written.
    bool SavePng(const QString& path);
    // Beside a saved log: the log's path with "-plot.png" for its suffix.
    static QString PathBesideLog(const QString& logPath);

    // Repaints while a check runs and the window shows, this often.
    static constexpr int kRepaintMs = 60;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void FollowRunning();
    void SaveAs();

    LineCheckSeries series_;
    LineCheckPlotView* view_;
    QLabel* status_;
    QTimer* repaint_;
};

}  // namespace ravok::ui
