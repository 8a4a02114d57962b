#include "DialogFace.h"

#include "platform/Trace.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QSet>

#include <algorithm>

QFont TemplateFont(const QString& faceName, int pixels) {
    const bool arial = faceName.compare(QLatin1String("Arial"), Qt::CaseInsensitive) == 0;
    const QString face =
        FaceOrSubstitute(arial ? QString::fromLatin1(kDialogFace) : faceName, faceName);
    QFont font;
    font.setFamilies({face, QString::fromUtf8(kChineseFace)});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(1, pixels));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

QFont DialogFaceFont() {
    return TemplateFont(QStringLiteral("Arial"), kDialogFontPixels);
}

int PixelsOfTenthsOfPoint(int tenths) {
    // tenths * 96 / 720, half away from zero
    const long long product = static_cast<long long>(tenths) * 96;
    const long long magnitude = ((product < 0 ? -product : product) + 360) / 720;
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

QString FaceOrSubstitute(const QString& family, const QString& templateFace) {
    if (QFontDatabase::hasFamily(family))
        return family;
    QFont probe(templateFace);
    probe.setStyleHint(QFont::SansSerif);
    const QString substitute = QFontInfo(probe).family();
    static QSet<QString> reported;
    if (!reported.contains(family)) {
        reported.insert(family);
        Trace("font: %s is not installed, drawing in %s instead\n", family.toUtf8().constData(),
              substitute.toUtf8().constData());
    }
    return substitute;
}
