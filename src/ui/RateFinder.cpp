#include "RateFinder.h"

#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "model/Quantity.h"
#include "model/RateSearch.h"
#include "model/RateTable.h"
#include "portuse/DriverVerdict.h"

namespace ravok::ui {

namespace {

QString FromModel(const std::string& text) { return QString::fromLatin1(text); }

// `value` with `decimals` decimals, "+" in front of a positive one, never
// "-0.0".
QString Signed(double value, int decimals, char decimalSeparator) {
    QString text = QString::number(value, 'f', decimals);
    if (text.toDouble() == 0) {
        text = QString::number(0.0, 'f', decimals);
    } else if (value > 0) {
        text.prepend(u'+');
    }
    return text.replace(u'.', QChar::fromLatin1(decimalSeparator));
}

// The target as the user meant it: an integer plainly, a fraction with up
// to three decimals.
QString TargetText(Ratio target, char decimalSeparator) {
    if (target.den == 1) return FromModel(Decimal(target.num));
    QString text = FromModel(Fixed(target, 3, decimalSeparator));
    while (text.endsWith(u'0')) text.chop(1);
    if (text.endsWith(QChar::fromLatin1(decimalSeparator))) text.chop(1);
    return text;
}

// Three lines for one clock: the rate, its error, and where a receiver
// running at the target samples the stop bit of a 7E1 frame.
QString ClockPart(const QString& heading, const RateMatch& match, Ratio target,
                  char decimalSeparator) {
    QString text = heading + QStringLiteral(": ") + FromModel(Fixed(match.rate, 0, '.')) + u'\n' +
                   Signed(match.relativeError * 1e6, 1, decimalSeparator) +
                   QStringLiteral(" ppm, ") +
                   Signed(match.relativeError * 100, 4, decimalSeparator) + QStringLiteral(" %\n");
    const double drift = StopBitDrift(match.relativeError);
    if (std::fabs(drift) > portuse::kMaxStopBitDrift) {
        return text + QStringLiteral("too far off: a receiver at ") +
               TargetText(target, decimalSeparator) + QStringLiteral(" would misread");
    }
    return text + QStringLiteral("stop bit drift ") + Signed(drift, 4, decimalSeparator) +
           QStringLiteral(" bit");
}

QString InputError(QuantityError error) {
    switch (error) {
        case QuantityError::None:
            break;
        case QuantityError::NotANumber:
            return QStringLiteral("not a rate: type e.g. 921600, 921.6k or 1M");
        case QuantityError::Negative:
            return QStringLiteral("a rate cannot be negative");
        case QuantityError::TooManyDigits:
            return QStringLiteral("too many digits: at most %1 significant")
                .arg(kQuantityMaxDigits);
        case QuantityError::OutOfRange:
            break;
    }
    return QStringLiteral("out of range: 1 to 1000M");
}

}  // namespace

TargetAnswer AnswerTarget(const QString& input, int step, char decimalSeparator) {
    TargetAnswer answer;
    const QString typed = input.trimmed();
    if (typed.isEmpty()) return answer;
    // Anything beyond Latin-1 is no digit, point or suffix: it reaches the
    // parser as a character that fails.
    const ParsedQuantity parsed =
        ParseQuantity(typed.toLatin1().toStdString(), {.allowSuffix = true, .commaIsPoint = true});
    if (parsed.error != QuantityError::None) {
        answer.text = InputError(parsed.error);
        return answer;
    }
    const Ratio target = parsed.value;
    if (target.num == 0) {
        answer.text = QStringLiteral("a rate must be above 0");
        return answer;
    }
    if (!IsSearchTarget(target)) {
        answer.text = InputError(QuantityError::OutOfRange);
        return answer;
    }

    const std::size_t nearest = NearestRate(target, kClock48);
    const auto last = static_cast<long long>(DistinctDividers().size()) - 1;
    const auto shown =
        static_cast<std::size_t>(std::clamp(static_cast<long long>(nearest) + step, 0LL, last));
    answer.valid = true;
    answer.target = static_cast<double>(target.num) / static_cast<double>(target.den);
    answer.step = static_cast<int>(static_cast<long long>(shown) - static_cast<long long>(nearest));
    answer.rateText = FromModel(RateText(DistinctDividers()[shown]));

    QString heading = QStringLiteral("48 MHz");
    if (answer.step != 0) {
        heading += QStringLiteral(" (%1%2)").arg(answer.step > 0 ? "+" : "").arg(answer.step);
    }
    answer.text =
        ClockPart(heading, RateAt(shown, target, kClock48), target, decimalSeparator) + u'\n' +
        ClockPart(
            QStringLiteral("14") + QChar::fromLatin1(decimalSeparator) + QStringLiteral("7456 MHz"),
            RateAt(NearestRate(target, kClock14), target, kClock14), target, decimalSeparator);
    return answer;
}

// Measured with the label's font metrics, which break lines as the label
// does: the label's own heightForWidth lays out a text document each time,
// and six of those were the largest single cost on the way to the window's
// first paint. Only the longest text is laid out (each layout costs half as
// much as the eight answers together): the others are shorter by whole
// words, and the finder's tests check that every one fits. The document
// gives its last line the font's leading too, which the metrics leave out.
int AnswerHeight(const QLabel& label, int width, char decimalSeparator) {
    const QMargins margins = label.contentsMargins();
    const int frame = 2 * label.margin();
    const QRect room(0, 0, width - margins.left() - margins.right() - frame, QWIDGETSIZE_MAX);
    const QFontMetrics metrics(label.font());
    QStringList answers;
    // 999999999.999 is the longest target as the answer quotes it (to three
    // decimals); 999999999.999999 rounds to a shorter 1000000000.
    for (const QString& target :
         {QStringLiteral("1"), QStringLiteral("84210.5263157894"), QStringLiteral("999999999.999"),
          QStringLiteral("999999999.999999")}) {
        for (const int step : {-1000, 1000}) {
            answers << AnswerTarget(target, step, decimalSeparator).text;
        }
    }
    const QString longest =
        *std::max_element(answers.begin(), answers.end(),
                          [](const QString& a, const QString& b) { return a.size() < b.size(); });
    const int height =
        metrics.boundingRect(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, longest)
            .height();
    return height + std::max(0, metrics.leading()) + margins.top() + margins.bottom() + frame;
}

}  // namespace ravok::ui
