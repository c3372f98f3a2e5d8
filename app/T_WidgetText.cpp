/*
 * PlainDisplayText decodes UTF-8 and filters it one code point at a time. MenuCaption builds on it
 * by eliding first and then escaping ampersands. TPlainLabel keeps the unelided text in FFullText
 * and re-elides it whenever the text changes or the label is resized.
 */
#include "T_WidgetText.h"

#include <QFontMetrics>

namespace {

// Marks that reorder or hide what follows them: a name could pose as another number.
bool IsDirectionControl(char32_t c) {
    return (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

}  // namespace

QString PlainDisplayText(const std::string& text, bool keepLineBreaks) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString result;
    result.reserve(decoded.size());
    for (const char32_t c : decoded.toUcs4()) {
        // This check comes first so that a kept '\n' is not turned into a blank by the next
        // branch; '\r' still becomes a blank.
        if (keepLineBreaks && c == '\n') {
            result += QChar('\n');
        } else if (c == '\t' || c == '\n' || c == '\r') {
            result += QChar(' ');
        } else if (QChar::category(c) == QChar::Other_Control || IsDirectionControl(c)) {
            continue;
        } else {
            result += QString::fromUcs4(&c, 1);
        }
    }
    return result;
}

QString MenuCaption(const std::string& text, const QFontMetrics& metrics, int maxWidth) {
    QString caption = metrics.elidedText(PlainDisplayText(text), Qt::ElideRight, maxWidth);
    // Doubling happens after eliding, so the width is measured on the text as shown; "A&B" becomes
    // "A&&B" and is displayed as "A&B".
    caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return caption;
}

TPlainLabel::TPlainLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    // The label takes the room the layout gives it; a long text must not widen the window.
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TPlainLabel::SetFullText(const QString& text) {
    if (text == FFullText) return;
    FFullText = text;
    Elide();
}

void TPlainLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void TPlainLabel::Elide() {
    const QString shown =
        fontMetrics().elidedText(FFullText, Qt::ElideRight, qMax(1, contentsRect().width()));
    if (shown != text()) setText(shown);
}
