#!/usr/bin/env bash
# The include rule: nothing outside src/ui and src/app includes a ui/ header or a Qt Widgets
# header, and nothing outside src/platform includes a system header of the POSIX layer or of the
# X client library (xcb/).
set -u
cd "$(dirname "$0")/../src" || exit 2
status=0
bad=$(grep -rnE '#include\s*[<"](ui/|QtWidgets|QWidget|QDialog|QMainWindow|QApplication|QMessageBox|QSystemTrayIcon)' \
      --include='*.h' --include='*.cpp' . | grep -vE '^\./(ui|app)/')
if [ -n "$bad" ]; then
    echo "Only src/ui and src/app may include windows or Qt Widgets:"; echo "$bad"; status=1
fi
bad=$(grep -rnE '#include\s*<(unistd\.h|sys/|fcntl\.h|signal\.h|dirent\.h|pwd\.h|grp\.h|spawn\.h)' \
      --include='*.h' --include='*.cpp' . | grep -vE '^\./platform/')
if [ -n "$bad" ]; then
    echo "Only src/platform may include POSIX system headers:"; echo "$bad"; status=1
fi
bad=$(grep -rnE '#include\s*[<"]xcb/' --include='*.h' --include='*.cpp' . | grep -vE '^\./platform/')
if [ -n "$bad" ]; then
    echo "Only src/platform may include X client (xcb/) headers:"; echo "$bad"; status=1
fi
exit $status
