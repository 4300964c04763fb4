// A report template in the report engine's XML form, as far as this renderer draws it.
// Positions and sizes are pixels at 96 dpi, as the templates store them; paper sizes and margins millimetres.
#pragma once

#include "Tarnel.Exceptions.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnel::platform {

// A template that cannot be read (not the engine's form, a DTD or entity, a broken tag).
TARNEL_DECLARE_EXCEPTION(EReportTemplateError, Exception);

enum class ReportObjectKind { Memo, Line, Shape, Picture, Unsupported };
enum class ReportHAlign { Left, Right, Center, Block };
enum class ReportVAlign { Top, Bottom, Center };
enum class ReportShapeKind { Rectangle, RoundRectangle, Ellipse, Triangle, Diamond };

struct ReportFont {
    QString Name = QStringLiteral("Arial");
    int PixelSize = 13;
    QColor Color = Qt::black;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;
};

struct ReportFrame {
    bool Left = false;
    bool Right = false;
    bool Top = false;
    bool Bottom = false;
    QColor Color = Qt::black;
    double Width = 1;
    bool any() const { return Left || Right || Top || Bottom; }
};

struct ReportObject {
    ReportObjectKind Kind = ReportObjectKind::Memo;
    QString ClassName;
    QString Name;
    double Left = 0;
    double Top = 0;
    double Width = 0;
    double Height = 0;
    QString Text; // memo text with its [expressions]
    ReportFont Font;
    QColor Fill; // invalid: transparent
    ReportFrame Frame;
    ReportHAlign HAlign = ReportHAlign::Left;
    ReportVAlign VAlign = ReportVAlign::Top;
    bool WordWrap = true;
    bool Stretch = false;       // grows with its text
    bool StretchToBand = false; // then takes the height of its band
    bool OneLine = false;       // line breaks in its values are shown as blanks (the plain table)
    QString FormatKind;         // fkText, fkNumeric, fkDateTime, fkBoolean
    QString FormatStr;
    bool Diagonal = false; // a line from corner to corner
    ReportShapeKind Shape = ReportShapeKind::Rectangle;
    QByteArray Picture; // image file bytes (PNG, JPEG, BMP)
};

enum class ReportBandKind {
    ReportTitle,
    PageHeader,
    Header, // column header of the master data
    GroupHeader,
    MasterData,
    GroupFooter,
    Footer,
    ReportSummary,
    PageFooter,
    Child,
    Unsupported,
};

struct ReportBand {
    ReportBandKind Kind = ReportBandKind::Unsupported;
    QString ClassName;
    QString Name;
    double Top = 0; // design position, orders the groups
    double Height = 0;
    bool Stretched = false;
    bool StartNewPage = false;
    bool PrintOnFirstPage = true;
    bool PrintOnLastPage = true;
    bool ReprintOnNewPage = false;
    QString DataSetName; // master data: the data set it walks
    QString Condition;   // group header: the expression whose change starts a group
    QString ChildName;   // the child band printed after this one
    QList<ReportObject> Objects;
};

struct ReportPage {
    QString Name;
    double PaperWidth = 210; // millimetres, as oriented
    double PaperHeight = 297;
    bool Landscape = false;
    double LeftMargin = 10;
    double RightMargin = 10;
    double TopMargin = 10;
    double BottomMargin = 10;
    QList<ReportBand> Bands;
};

struct ReportTemplate {
    QString Name;
    QList<ReportPage> Pages;
    // What the template uses that is not drawn (scripts, charts, cross-tabs, rich text, other bands), once each.
    QStringList Unsupported;
};

} // namespace tarnel::platform
