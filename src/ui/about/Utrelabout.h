#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace trel::ui {

inline const QString AboutVersionText = QStringLiteral("版本:1.19.260813");
inline const QString AboutDateText = QStringLiteral("更新日期：2026年08月13日");

// The About box: product name and version in a white band, the build date below.
class TFrmtrelabout : public QDialog
{
    Q_OBJECT
public:
    explicit TFrmtrelabout(QWidget* parent = nullptr);

    QLabel* Label2 = nullptr;
    QLabel* lbltype = nullptr;
    QLabel* lbldate = nullptr;
    QPushButton* Button1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void Button1Click();
};

} // namespace trel::ui
