// Saves pictures of the base settings dialog and of the database settings dialog (once per
// database type) as PNG files into the folder named on the command line.
#include "ui/config/FrmDbPWSetting.h"
#include "ui/config/USetUp.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <cstdio>

namespace {

bool save(QWidget& window, const QString& file)
{
    window.show();
    QApplication::processEvents();
    const bool ok = window.grab().save(file, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(file));
    window.hide();
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    // An installation whose settings file does not exist: the dialogs show their defaults and
    // nothing is written, because no handler that writes is called.
    const auto paths = trel::AppPaths::forExecutable("/opt/trelgrid/bin/trelgridmanage", "/var/lib");
    bool ok = true;

    trel::ui::TFrmSetUp setUp(paths, nullptr, [] {
        return std::optional<std::vector<std::string>>({"192.168.1.20", "10.0.0.5"});
    });
    ok &= save(setUp, out + "/base_settings.png");

    const char* const names[]
        = {"database_settings_sqlite.png", "database_settings_mysql.png", "database_settings_psql.png"};
    for (int type = 0; type < 3; ++type) {
        trel::ui::TFrm_DbPWSetting dialog(paths, nullptr);
        dialog.show();
        QApplication::processEvents();
        if (type != 0) {
            dialog.findChild<QRadioButton*>(QStringLiteral("RGDataType_%1").arg(type))->click();
            dialog.findChild<QLineEdit*>("Edt_DbNewPW")->setText("secret");
        }
        ok &= save(dialog, out + "/" + names[type]);
    }
    return ok ? 0 : 1;
}
