// Texts that widgets show from outside this program (a caller's name and number from the
// network, monitor lines, menu captions): always plain text, never markup, with control
// and direction-override characters taken out, and cut to the room a label has.
#pragma once

#include <QLabel>
#include <QString>
#include <string>

// UTF-8 (invalid bytes become U+FFFD) without control characters: tabs and line breaks
// become a blank unless `keepLineBreaks`, everything else of the kind is dropped.
QString PlainDisplayText(const std::string& text, bool keepLineBreaks = false);

// A menu caption: plain, elided to `maxWidth` pixels of `metrics`, and with '&' doubled so
// that a number cannot plant a shortcut.
QString MenuCaption(const std::string& text, const QFontMetrics& metrics, int maxWidth);

// A label that shows one line of plain text elided to its width; FullText keeps the whole.
class TPlainLabel : public QLabel {
public:
    explicit TPlainLabel(QWidget* parent = nullptr);
    void SetFullText(const QString& text);
    const QString& FullText() const { return FFullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Elide();
    QString FFullText;
};
