#pragma once

#include <QLineEdit>
#include <QString>
#include <cstdint>
#include <optional>

namespace trel::ui {

// A field for one whole number in the 32-bit signed range, shown with digit grouping and negative
// values in parentheses: 70000 shows as "70,000", -5 as "(5)". Typing accepts digits, group
// separators, and a leading minus sign or enclosing parentheses for a negative number; the text
// takes the grouped form again when editing ends.
class WholeNumberEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit WholeNumberEdit(QWidget* parent = nullptr);

    // The number the text shows; 0 while the text holds no digit yet.
    int32_t value() const;
    void setValue(int32_t value);

    // The grouped form of a number.
    static QString format(int64_t value);
    // The number a text stands for; nothing when the text is not such a number or lies outside
    // the 32-bit signed range. Text without digits (empty, "-", "(") stands for 0.
    static std::optional<int32_t> parse(const QString& text);
};

} // namespace trel::ui
