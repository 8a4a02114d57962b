#include "Resources.h"

#include <QFile>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterResourceFile() {
    Q_INIT_RESOURCE(kx507);
}

void InitResources() {
    // A static library's resource initialiser is not run by itself (nothing
    // references it); register it once here instead.
    static std::once_flag once;
    std::call_once(once, RegisterResourceFile);
}

QString BitmapResourcePath(unsigned id) {
    return QStringLiteral(":/bitmap/%1.png").arg(id);
}

QPixmap LoadBitmapResource(unsigned id) {
    InitResources();
    const QString path = BitmapResourcePath(id);
    if (id == 0 || !QFile::exists(path))
        return {};
    return QPixmap(path);
}

QIcon AppIcon() {
    InitResources();
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/icon/128-%1.png").arg(size), QSize(size, size));
    return icon;
}

QCursor HandCursor() {
    InitResources();
    const QPixmap hand(QStringLiteral(":/cursor/145.png"));
    if (hand.isNull())
        return QCursor(Qt::ArrowCursor);
    return QCursor(hand, kHandHotSpotX, kHandHotSpotY);
}
