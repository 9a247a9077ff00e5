#include "DialogFixture.h"
#include "QtPrinting.h"
#include "ui/about/Utrelabout.h"
#include "ui/common/WindowPlacement.h"
#include "ui/config/USetUp.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <functional>
#include <memory>

using trel::test::DialogTest;
using trel::ui::centredPosition;

namespace {

std::string text(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x"
        + std::to_string(r.height());
}

// Centred means the two centres lie at most one pixel apart (odd and even sizes).
void expectCentredOn(const QRect& window, const QRect& on)
{
    EXPECT_LE(std::abs(window.center().x() - on.center().x()), 1) << text(window) << " on " << text(on);
    EXPECT_LE(std::abs(window.center().y() - on.center().y()), 1) << text(window) << " on " << text(on);
}

class Placement : public DialogTest
{
protected:
    QRect screenArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

} // namespace

TEST(CentredPosition, CentresOnTheOwnerOrTheScreenAndStaysOnTheScreen)
{
    const QRect screen(0, 0, 1000, 800);
    struct Case
    {
        QSize size;
        std::optional<QRect> owner;
        QPoint corner;
    } cases[] = {
        {{200, 100}, QRect(100, 100, 400, 300), {200, 200}}, // owner centre (299, 249)
        {{201, 101}, QRect(100, 100, 400, 300), {199, 199}},
        {{200, 100}, std::nullopt, {400, 350}}, // screen centre (499, 399)
        {{200, 100}, QRect(-300, -200, 400, 300), {0, 0}}, // owner partly off the screen
        {{200, 100}, QRect(900, 750, 400, 300), {800, 700}}, // kept inside at the far edges
        {{1200, 900}, std::nullopt, {0, 0}}, // larger than the screen
    };
    for (const auto& c : cases) {
        const QPoint corner = centredPosition(c.size, c.owner, screen);
        EXPECT_EQ(corner, c.corner) << corner.x() << "," << corner.y() << " for " << text(c.owner.value_or(QRect()));
    }
}

TEST_F(Placement, AboutBoxAndBaseSettingsAreCentredOnTheMainWindow)
{
    using Make = std::function<std::unique_ptr<QWidget>(QWidget*)>;
    const std::pair<const char*, Make> dialogs[] = {
        {"about", [](QWidget* owner) { return std::make_unique<trel::ui::TFrmtrelabout>(owner); }},
        {"setup",
         [this](QWidget* owner) {
             return std::make_unique<trel::ui::TFrmSetUp>(
                 paths, owner, [] { return std::optional<std::vector<std::string>>(); });
         }},
    };
    const QRect ownerArea(QPoint(60, 40), QSize(500, 400));
    for (const auto& [name, make] : dialogs) {
        SCOPED_TRACE(name);
        QWidget owner;
        owner.setGeometry(ownerArea);
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        auto box = make(&owner);
        box->show();
        expectCentredOn(box->frameGeometry(), owner.frameGeometry());
        box->hide();

        // The main window usually sits minimized or in the tray: the box then comes up in the
        // middle of the screen, not at the place of a window the user cannot see.
        owner.showMinimized();
        auto whileMinimized = make(&owner);
        whileMinimized->show();
        expectCentredOn(whileMinimized->frameGeometry(), screenArea());
        whileMinimized->hide();

        owner.hide();
        auto whileHidden = make(&owner);
        whileHidden->show();
        expectCentredOn(whileHidden->frameGeometry(), screenArea());
    }
}
