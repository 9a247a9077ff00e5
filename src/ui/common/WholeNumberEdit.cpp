/*
 * Edits one 32-bit whole number as text. The validator admits only text that parse accepts,
 * value() reads the text back through parse, and setValue and the end of editing write the grouped
 * form that format builds. Because parse takes text without digits as 0, the user can clear the
 * field or begin a negative number without the keystroke being refused.
 */
#include "ui/common/WholeNumberEdit.h"

#include <QValidator>
#include <limits>

namespace trel::ui {
namespace {

// Accepts exactly the texts `parse` understands, so a keystroke that would make the text
// meaningless or out of range is refused.
class WholeNumberValidator : public QValidator
{
public:
    using QValidator::QValidator;

    // Never Intermediate: a text that parse rejects is refused at once, so the field never holds
    // one.
    State validate(QString& input, int&) const override { return WholeNumberEdit::parse(input) ? Acceptable : Invalid; }
};

} // namespace

WholeNumberEdit::WholeNumberEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setValidator(new WholeNumberValidator(this));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setValue(0);
    connect(this, &QLineEdit::editingFinished, this, [this] {
        // Typed text is normalised once editing ends: "-1234" becomes "(1,234)".
        const QString grouped = format(value());
        if (grouped != text()) {
            setText(grouped);
        }
    });
}

int32_t WholeNumberEdit::value() const
{
    return parse(text()).value_or(0);
}

void WholeNumberEdit::setValue(int32_t value)
{
    setText(format(value));
}

QString WholeNumberEdit::format(int64_t value)
{
    const bool negative = value < 0;
    // Through the unsigned type so that the lowest value has a magnitude too.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    const QString digits = QString::number(magnitude);
    QString grouped;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: 1234567
        // becomes 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += QLatin1Char(',');
        }
        grouped += digits.at(i);
    }
    return negative ? QLatin1Char('(') + grouped + QLatin1Char(')') : grouped;
}

std::optional<int32_t> WholeNumberEdit::parse(const QString& text)
{
    const QString t = text.trimmed();
    qsizetype pos = 0;
    bool minus = false;
    bool parenthesis = false;
    if (pos < t.size() && t.at(pos) == QLatin1Char('-')) {
        minus = true;
        ++pos;
    } else if (pos < t.size() && t.at(pos) == QLatin1Char('(')) {
        parenthesis = true;
        ++pos;
    }
    int64_t magnitude = 0;
    for (; pos < t.size(); ++pos) {
        const QChar c = t.at(pos);
        if (c == QLatin1Char(',')) {
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            break;
        }
        magnitude = magnitude * 10 + (c.unicode() - u'0');
        // The limit is one past the int32 maximum so that the magnitude of the lowest value,
        // 2147483648, still parses; anything larger fails at once.
        if (magnitude > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    // A closing parenthesis only ends an opened one, and only as the last character.
    if (pos < t.size() && !(parenthesis && pos == t.size() - 1 && t.at(pos) == QLatin1Char(')'))) {
        return std::nullopt;
    }
    const int64_t value = minus || parenthesis ? -magnitude : magnitude;
    // Only the positive side can be out of range here: 2147483648 fails, while -2147483648 and
    // (2,147,483,648) give the lowest value. An unclosed "(5" reaches here too and gives -5.
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return int32_t(value);
}

} // namespace trel::ui
