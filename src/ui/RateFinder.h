#pragma once

// The answer under the window's target-rate edit: which table rates come
// nearest to a typed rate and whether a receiver at that rate could read
// them. Computed through the model's rate search, the one ravok-cli find
// uses.

#include <QString>

class QLabel;

namespace ravok::ui {

struct TargetAnswer {
    // The answer, or what is wrong with the text; empty for an empty edit.
    QString text;
    // A target the search takes; only then are the fields below set.
    bool valid = false;
    // The 48 MHz rate the answer shows, as the rate list holds its text.
    QString rateText;
    // The target as a rate, in bits per second.
    double target = 0;
    // How many rates above (positive) or below the nearest one it is: the
    // step asked for, held inside the table.
    int step = 0;
};

// `input` as typed (surrounding spaces ignored; "." or "," as decimal
// point). `step` moves the 48 MHz part that many distinct rates up or down
// from the nearest; the 14.7456 MHz part always shows its nearest rate.
TargetAnswer AnswerTarget(const QString& input, int step, char decimalSeparator);

// The height `label` needs, `width` pixels wide, for the longest answers:
// the largest numbers, the longest target and the widest step.
int AnswerHeight(const QLabel& label, int width, char decimalSeparator);

}  // namespace ravok::ui
