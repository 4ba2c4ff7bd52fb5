// Draws the launcher's artwork: the background with its shaped panel, the nine button images
// and the window icons. Run by make-artwork.sh; the PNG files it writes are committed.

#include <cmath>
#include <cstdio>

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

namespace {

// The gold and night palette is shared by the background, buttons and icons; gradients run from
// kGoldLight through kGold to kGoldDark.
const QColor kGold(226, 186, 98);
const QColor kGoldLight(255, 236, 170);
const QColor kGoldDark(140, 98, 36);
const QColor kNight(14, 18, 44);

// Set by main before anything is saved; every name passed to save is relative to it.
QString outDir;
// 1 for the pictures of a 100 % screen, 2 for their "@2x" twins: the same drawing in the same
// coordinates, on a canvas with twice the pixels.
qreal scale = 1;

// The pixel size is multiplied by scale while the device pixel ratio is set to it, so painters
// keep drawing in the logical coordinates. For example, 900 × 680 at scale 2 becomes a 1800 × 1360
// image.
QImage canvas(int width, int height) {
    QImage image(qRound(width * scale), qRound(height * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    return image;
}

// Creates the subdirectory named in the path, such as XButton, first. Qt picks the image format
// from the .png extension, and any failure ends the program with status 1.
void save(const QImage& image, const QString& name) {
    const QString path = outDir + "/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

QLinearGradient goldGradient(QPointF from, QPointF to) {
    QLinearGradient g(from, to);
    g.setColorAt(0.0, kGoldLight);
    g.setColorAt(0.45, kGold);
    g.setColorAt(1.0, kGoldDark);
    return g;
}

// A quill feather along the segment from base to tip, bending slightly to one side.
QPainterPath featherPath(QPointF base, QPointF tip, double width) {
    // dir is the unit vector from base to tip and normal is dir turned a quarter turn. at(t, side)
    // is the point a fraction t along the axis, offset side units across it.
    const QPointF axis = tip - base;
    const double length = std::hypot(axis.x(), axis.y());
    const QPointF dir = axis / length;
    const QPointF normal(-dir.y(), dir.x());
    auto at = [&](double t, double side) { return base + axis * t + normal * side; };
    QPainterPath vane;
    // The vane starts 18 % of the way up, leaving a bare quill at the base. One side bulges to
    // about width and the other to about 0.8 width, so the feather is lopsided.
    vane.moveTo(at(0.18, 0));
    vane.cubicTo(at(0.30, width * 0.9), at(0.75, width * 1.0), tip);
    vane.cubicTo(at(0.80, -width * 0.7), at(0.35, -width * 0.8), at(0.18, 0));
    return vane;
}

void drawFeather(QPainter& p, QPointF base, QPointF tip, double width, QColor light, QColor dark) {
    const QPainterPath vane = featherPath(base, tip, width);
    QLinearGradient fill(base, tip);
    fill.setColorAt(0, dark);
    fill.setColorAt(1, light);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(vane);
    // Barbs: fine strokes from the shaft outwards, with a notch or two like a real quill.
    const QPointF axis = tip - base;
    const double length = std::hypot(axis.x(), axis.y());
    const QPointF dir = axis / length;
    const QPointF normal(-dir.y(), dir.x());
    // Barb strokes are at least 0.6 wide. The loop draws 17 pairs, at t = 0.22, 0.265 and so on up
    // to 0.94, and each pair shrinks by 1 − 0.6t, from 0.868 to 0.436 of full length.
    p.setPen(QPen(QColor(0, 0, 0, 60), std::max(0.6, width / 14)));
    for (double t = 0.22; t < 0.95; t += 0.045) {
        const QPointF onShaft = base + axis * t;
        p.drawLine(onShaft,
                   onShaft + (normal * width * 0.75 + dir * width * 0.55) * (1.0 - t * 0.6));
        p.drawLine(onShaft,
                   onShaft + (-normal * width * 0.65 + dir * width * 0.55) * (1.0 - t * 0.6));
    }
    // The shaft is drawn last so it lies over the barb roots. It stops at 97 % of the way to the
    // tip and is at least 1 wide.
    p.setPen(QPen(light.lighter(130), std::max(1.0, width / 7), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(base, base + axis * 0.97);
}

// A lark in flight, wings raised, facing right; drawn around its centre.
QPainterPath larkPath(QPointF c, double s) {
    // Coordinates are in units of s around c: the bird spans x from −1 s to 1.2 s and y from −1.3
    // s to 0.45 s. Negative y is up in Qt, so the wing tips point upward. The outline ends at its
    // starting point.
    QPainterPath bird;
    bird.moveTo(c + QPointF(-1.0 * s, 0.15 * s));
    bird.cubicTo(c + QPointF(-0.6 * s, -0.1 * s), c + QPointF(-0.4 * s, -0.9 * s),
                 c + QPointF(-0.9 * s, -1.3 * s));
    bird.cubicTo(c + QPointF(-0.1 * s, -1.0 * s), c + QPointF(0.0 * s, -0.3 * s),
                 c + QPointF(0.1 * s, -0.05 * s));
    bird.cubicTo(c + QPointF(0.3 * s, -0.7 * s), c + QPointF(0.6 * s, -1.1 * s),
                 c + QPointF(1.2 * s, -1.2 * s));
    bird.cubicTo(c + QPointF(0.8 * s, -0.7 * s), c + QPointF(0.6 * s, -0.2 * s),
                 c + QPointF(0.45 * s, 0.05 * s));
    bird.cubicTo(c + QPointF(0.75 * s, 0.0 * s), c + QPointF(0.95 * s, 0.05 * s),
                 c + QPointF(1.05 * s, 0.15 * s));
    bird.cubicTo(c + QPointF(0.7 * s, 0.35 * s), c + QPointF(-0.3 * s, 0.45 * s),
                 c + QPointF(-1.0 * s, 0.15 * s));
    return bird;
}

QPainterPath panelShape() {
    // A framed panel with a raised crest in the middle of its top edge and clipped corners.
    QPainterPath shape;
    // The panel sits inside the 900 × 680 canvas with 30-pixel side margins, 36 at the top and 40
    // at the bottom, which leave room for the shadow. The crest rises between x = 330 and 570 to y
    // = 6 at its centre, and each corner is cut by 26 pixels.
    const double l = 30, t = 36, r = 870, b = 640, cut = 26;
    shape.moveTo(l + cut, t);
    shape.lineTo(330, t);
    shape.cubicTo(370, t, 380, 6, 450, 6);
    shape.cubicTo(520, 6, 530, t, 570, t);
    shape.lineTo(r - cut, t);
    shape.lineTo(r, t + cut);
    shape.lineTo(r, b - cut);
    shape.lineTo(r - cut, b);
    shape.lineTo(l + cut, b);
    shape.lineTo(l, b - cut);
    shape.lineTo(l, t + cut);
    shape.closeSubpath();
    return shape;
}

void drawScenery(QPainter& p) {
    // Dusk sky, stars, far mountains and the spire the game is named after.
    QLinearGradient sky(0, 0, 0, 680);
    sky.setColorAt(0.0, QColor(10, 14, 40));
    sky.setColorAt(0.45, QColor(38, 36, 92));
    sky.setColorAt(0.72, QColor(150, 84, 96));
    sky.setColorAt(0.86, QColor(226, 148, 92));
    sky.setColorAt(1.0, QColor(60, 30, 40));
    p.fillRect(QRect(0, 0, 900, 680), sky);

    // A fixed seed makes the 220 stars land in the same places on every run and in both the 1× and
    // 2× pictures. They stay in the top 380 pixels, eight in ten have radius 0.8, and alpha ranges
    // from 80 to 254.
    QRandomGenerator random(1729);
    for (int i = 0; i < 220; ++i) {
        const double x = random.bounded(900);
        const double y = random.bounded(380);
        const int alpha = 80 + random.bounded(175);
        const double r = random.bounded(10) < 8 ? 0.8 : 1.6;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 250, 230, alpha));
        p.drawEllipse(QPointF(x, y), r, r);
    }
    // The disc is nearly opaque out to half the radius, then drops sharply at 0.55 into a faint
    // halo that fades to nothing at the edge.
    QRadialGradient moon(QPointF(420, 150), 60);
    moon.setColorAt(0, QColor(255, 246, 220, 255));
    moon.setColorAt(0.5, QColor(255, 240, 200, 230));
    moon.setColorAt(0.55, QColor(255, 230, 190, 60));
    moon.setColorAt(1, QColor(255, 230, 190, 0));
    p.setBrush(moon);
    p.drawEllipse(QPointF(420, 150), 60, 60);

    // The three sine weights sum to 1, so the ridge line stays within base ± amp. It is sampled
    // every 6 pixels and closed down to the bottom edge so it fills as a solid silhouette.
    auto ridge = [&](double base, double amp, double freq, double phase, QColor color) {
        QPainterPath hills;
        hills.moveTo(0, 680);
        for (int x = 0; x <= 900; x += 6) {
            const double y = base - amp * (0.6 * std::sin(x * freq + phase) +
                                           0.3 * std::sin(x * freq * 2.7 + phase * 1.9) +
                                           0.1 * std::sin(x * freq * 7.1 + phase));
            hills.lineTo(x, y);
        }
        hills.lineTo(900, 680);
        hills.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(hills);
    };
    ridge(500, 70, 0.011, 0.4, QColor(70, 52, 96, 230));
    ridge(548, 50, 0.016, 2.1, QColor(46, 34, 70, 240));

    // The spire: a slender tower with a pointed roof and lit windows.
    QPainterPath tower;
    // The base runs from 432 to 468 at y = 600 and narrows to 438–462 at y = 330. Eaves step out
    // to 430 and 470, and the roof rises to a point at (450, 240).
    tower.moveTo(432, 600);
    tower.lineTo(438, 330);
    tower.lineTo(430, 330);
    tower.lineTo(450, 240);
    tower.lineTo(470, 330);
    tower.lineTo(462, 330);
    tower.lineTo(468, 600);
    tower.closeSubpath();
    p.setBrush(QColor(26, 20, 42));
    p.drawPath(tower);
    p.setBrush(QColor(255, 200, 110));
    // The windows are 6 pixels wide at x = 447, centred on the tower's axis at 450.
    for (const double y : {360.0, 410.0, 470.0}) {
        p.drawRoundedRect(QRectF(447, y, 6, 11), 3, 3);
    }
    // The near ridge is drawn after the tower. Its line lies between y = 568 and 628, so it covers
    // part of the tower's foot at y = 600.
    ridge(598, 30, 0.021, 4.0, QColor(28, 20, 40, 250));

    p.setBrush(QColor(20, 16, 34, 210));
    for (const auto& [x, y, s] : {std::tuple{610.0, 110.0, 9.0}, std::tuple{650.0, 90.0, 6.0},
                                  std::tuple{240.0, 420.0, 7.0}}) {
        p.drawPath(larkPath(QPointF(x, y), s));
    }
}

void drawPane(QPainter& p, const QRectF& box) {
    QPainterPath pane;
    // Each pane has a 2-pixel gold gradient border around a dark translucent fill, plus a faint
    // inner line inset 5 pixels.
    pane.addRoundedRect(box, 10, 10);
    QLinearGradient shade(box.topLeft(), box.bottomLeft());
    shade.setColorAt(0, QColor(8, 8, 20, 210));
    shade.setColorAt(1, QColor(16, 12, 30, 225));
    p.setPen(QPen(QBrush(goldGradient(box.topLeft(), box.bottomRight())), 2));
    p.setBrush(shade);
    p.drawPath(pane);
    p.setPen(QPen(QColor(226, 186, 98, 70), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(5, 5, -5, -5), 7, 7);
}

void drawTitle(QPainter& p) {
    QFont font("C059", 26, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 5);
    QPainterPath title;
    // The text is built at the origin, then moved so its bounding box is centred on x = 450 with
    // the baseline at y = 84. placed is the box after that move, and the feathers below are
    // anchored to it.
    title.addText(0, 0, font, "LARKSPIRE");
    const QRectF bounds = title.boundingRect();
    title.translate(450 - bounds.center().x(), 84);
    const QRectF placed = title.boundingRect();
    p.setPen(QPen(QColor(40, 20, 6, 200), 3));
    p.setBrush(Qt::NoBrush);
    // A dark outline shifted 2 pixels down is drawn first, so it shows as a drop shadow under the
    // gold letters.
    p.drawPath(title.translated(0, 2));
    p.setPen(QPen(kGoldDark, 1));
    p.setBrush(goldGradient(placed.topLeft(), placed.bottomLeft()));
    p.drawPath(title);
    // Feathers either side of the title, like a crest.
    drawFeather(p, QPointF(placed.left() - 12, 86), QPointF(placed.left() - 58, 62), 9, kGoldLight,
                kGoldDark);
    drawFeather(p, QPointF(placed.right() + 12, 86), QPointF(placed.right() + 58, 62), 9,
                kGoldLight, kGoldDark);
}

QImage background() {
    QImage image = canvas(900, 680);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = panelShape();

    // Soft shadow in the transparent margin, then the scenery clipped to the panel.
    for (int i = 8; i >= 1; --i) {
        p.setPen(QPen(QColor(0, 0, 0, 14), i * 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape.translated(0, 4));
    }
    // save and restore end the clip, so the frame strokes that follow can reach outside the panel.
    p.save();
    p.setClipPath(shape);
    drawScenery(p);
    p.restore();

    // The frame: a dark bevel and a gold band.
    p.setBrush(Qt::NoBrush);
    // The 9-pixel dark stroke is overlaid by a 5-pixel gold one and then a 1-pixel highlight,
    // leaving a 2-pixel dark bevel on each side of the gold.
    p.setPen(QPen(QColor(20, 12, 4), 9));
    p.drawPath(shape);
    p.setPen(QPen(QBrush(goldGradient(QPointF(0, 0), QPointF(900, 680))), 5));
    p.drawPath(shape);
    p.setPen(QPen(QColor(255, 236, 170, 120), 1));
    p.drawPath(shape);

    // Crest medallion on the raised top edge.
    QRadialGradient medal(QPointF(450, 36), 26);
    medal.setColorAt(0, QColor(60, 40, 90));
    medal.setColorAt(1, QColor(20, 14, 36));
    p.setBrush(medal);
    p.setPen(QPen(QBrush(goldGradient(QPointF(424, 10), QPointF(476, 62))), 3));
    p.drawEllipse(QPointF(450, 36), 24, 24);
    p.setPen(Qt::NoPen);
    p.setBrush(goldGradient(QPointF(430, 20), QPointF(470, 50)));
    p.drawPath(larkPath(QPointF(450, 44), 13));

    drawTitle(p);

    // News pane on the left (heading, version and the news text), login pane on the right
    // (status line, progress bar, boxes, remember-me and the go button).
    drawPane(p, QRectF(45, 122, 310, 240));
    drawPane(p, QRectF(500, 124, 355, 312));
    // Divider under the news heading and a shelf under the status line.
    p.setPen(QPen(QColor(226, 186, 98, 150), 1));
    p.drawLine(QPointF(70, 205), QPointF(330, 205));
    p.drawLine(QPointF(530, 300), QPointF(825, 300));
    p.setPen(Qt::NoPen);
    p.setBrush(kGold);
    // Each diamond sits at or near the middle of its divider: 200 on the 70–330 line and 677 on
    // the 530–825 line.
    for (const QPointF& gem : {QPointF(200, 205), QPointF(677, 300)}) {
        QPainterPath diamond;
        diamond.moveTo(gem + QPointF(0, -4));
        diamond.lineTo(gem + QPointF(5, 0));
        diamond.lineTo(gem + QPointF(0, 4));
        diamond.lineTo(gem + QPointF(-5, 0));
        diamond.closeSubpath();
        p.drawPath(diamond);
    }
    // Frames around the two input boxes so they sit in the artwork.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(226, 186, 98, 160), 1));
    // The half-pixel coordinates put a 1-pixel pen onto whole pixel rows and columns at 1× scale,
    // so the box frames stay sharp instead of blurring across two pixels.
    p.drawRoundedRect(QRectF(511.5, 319.5, 221, 36), 4, 4);
    p.drawRoundedRect(QRectF(511.5, 360.5, 221, 36), 4, 4);
    // A faint lark over the empty middle of the login pane.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(226, 186, 98, 26));
    p.drawPath(larkPath(QPointF(677, 262), 20));
    // Feather along the bottom of the news pane.
    drawFeather(p, QPointF(70, 384), QPointF(330, 372), 8, QColor(255, 236, 170, 200),
                QColor(140, 98, 36, 120));
    return image;
}

enum class Look { Normal, Hover, Depressed };
enum class Mark { Cross, Dash, Gear };

// A cog of eight teeth around a hub, for the settings button.
void drawGear(QPainter& p, QPointF c, const QColor& colour) {
    // The outline has 16 arcs of π/8 each, alternating between radius 8.6 and 6.4 starting with
    // the outer one, which makes 8 teeth. Joining each arc's end to the next arc's start forms the
    // radial flanks of the teeth.
    QPainterPath cog;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        const double outer = i % 2 == 0 ? 8.6 : 6.4;
        const double a0 = (i - 0.5) * M_PI / teeth;
        const double a1 = (i + 0.5) * M_PI / teeth;
        const QPointF from = c + QPointF(std::cos(a0), std::sin(a0)) * outer;
        const QPointF to = c + QPointF(std::cos(a1), std::sin(a1)) * outer;
        if (i == 0) {
            cog.moveTo(from);
        } else {
            cog.lineTo(from);
        }
        cog.lineTo(to);
    }
    cog.closeSubpath();
    QPainterPath hub;
    hub.addEllipse(c, 2.8, 2.8);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // Subtracting the hub leaves a hole through which the button face shows.
    p.drawPath(cog.subtracted(hub));
}

QImage roundButton(Look look, Mark mark) {
    const int size = 34;
    QImage image = canvas(size, size);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The depressed look moves the whole drawing down 1 pixel. The outer edge of the circle, 14.5
    // + 2.4 / 2 = 15.7 from the centre, then still fits inside 34: 18 + 15.7 = 33.7.
    const QPointF c(size / 2.0, size / 2.0 + (look == Look::Depressed ? 1 : 0));
    // The highlight is placed up and to the left of the centre, so the face reads as lit from
    // above left.
    QRadialGradient face(c - QPointF(4, 5), 18);
    const QColor inner = look == Look::Hover       ? QColor(120, 70, 150)
                         : look == Look::Depressed ? QColor(36, 22, 52)
                                                   : QColor(72, 44, 100);
    face.setColorAt(0, inner.lighter(look == Look::Depressed ? 110 : 140));
    face.setColorAt(1, inner.darker(170));
    p.setBrush(face);
    p.setPen(QPen(QBrush(goldGradient(QPointF(0, 0), QPointF(size, size))), 2.4));
    p.drawEllipse(c, 14.5, 14.5);
    const QColor markColour = look == Look::Hover ? QColor(255, 246, 210) : kGoldLight;
    p.setPen(QPen(markColour, 3, Qt::SolidLine, Qt::RoundCap));
    switch (mark) {
    case Mark::Cross:
        p.drawLine(c + QPointF(-5.5, -5.5), c + QPointF(5.5, 5.5));
        p.drawLine(c + QPointF(-5.5, 5.5), c + QPointF(5.5, -5.5));
        break;
    case Mark::Dash:
        // The dash sits 3 pixels below the centre rather than through it.
        p.drawLine(c + QPointF(-6, 3), c + QPointF(6, 3));
        break;
    case Mark::Gear:
        drawGear(p, c, markColour);
        break;
    }
    return image;
}

QImage goButton(Look look) {
    const int w = 96, h = 62;
    QImage image = canvas(w, h);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double dy = look == Look::Depressed ? 2 : 0;
    // The body is 90 × 54, inset 3 from the edges. The depressed look shifts it down 2 pixels and
    // drops the shadow, which keeps its bottom edge, 3 + 2 + 54 plus half the 3-pixel pen, inside
    // the 62-pixel height.
    const QRectF body(3, 3 + dy, w - 6, h - 8);
    // Shadow, then an emerald gem face in a gold rim.
    if (look != Look::Depressed) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 90));
        p.drawRoundedRect(body.translated(0, 3), 14, 14);
    }
    QLinearGradient face(body.topLeft(), body.bottomLeft());
    const QColor top = look == Look::Hover       ? QColor(120, 230, 150)
                       : look == Look::Depressed ? QColor(30, 110, 60)
                                                 : QColor(70, 190, 110);
    face.setColorAt(0, top);
    face.setColorAt(0.5, top.darker(150));
    face.setColorAt(1, top.darker(230));
    p.setBrush(face);
    p.setPen(QPen(QBrush(goldGradient(body.topLeft(), body.bottomRight())), 3));
    p.drawRoundedRect(body, 14, 14);
    // Gloss on the upper half.
    QLinearGradient gloss(body.topLeft(), QPointF(body.left(), body.center().y()));
    gloss.setColorAt(0, QColor(255, 255, 255, look == Look::Depressed ? 30 : 90));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(gloss);
    // The gloss covers roughly the upper half of the body, from 4 pixels below its top to its
    // middle, inset 5 pixels at each side.
    p.drawRoundedRect(body.adjusted(5, 4, -5, -body.height() / 2), 10, 10);
    QFont font("C059", 15, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    QPainterPath label;
    label.addText(0, 0, font, "PLAY");
    // The label's bounding box is centred on the body, which includes the depressed shift, so the
    // text moves down with the button.
    label.translate(body.center() - label.boundingRect().center());
    p.setPen(QPen(QColor(10, 40, 20, 200), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(label.translated(0, 1));
    p.setPen(Qt::NoPen);
    p.setBrush(look == Look::Hover ? QColor(255, 250, 225) : kGoldLight);
    p.drawPath(label);
    return image;
}

// The icon does not use canvas, so its pixel size is exactly size × size whatever scale holds. All
// drawing is in a 256-unit square scaled down to fit.
QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    QRadialGradient face(QPointF(110, 100), 150);
    face.setColorAt(0, QColor(80, 60, 140));
    face.setColorAt(1, kNight);
    p.setBrush(face);
    p.setPen(QPen(QBrush(goldGradient(QPointF(0, 0), QPointF(256, 256))), 14));
    // The ring's outer edge is 118 + 14 / 2 = 125 from the centre, which stays within the 128
    // half-width.
    p.drawEllipse(QPointF(128, 128), 118, 118);
    drawFeather(p, QPointF(70, 206), QPointF(196, 44), 34, kGoldLight, kGoldDark);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 246, 220));
    p.drawPath(larkPath(QPointF(160, 180), 26));
    return image;
}

} // namespace

int main(int argc, char** argv) {
    // Created before any drawing, because Qt's fonts and text paths need a QGuiApplication.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw <resources directory>\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    // Each pass sets the global scale that canvas reads, then writes the background and the twelve
    // button images: three looks of four buttons. The 2.0 pass adds "@2x" before the extension.
    for (const qreal drawnAt : {1.0, 2.0}) {
        scale = drawnAt;
        const QString suffix = drawnAt == 1.0 ? ".png" : "@2x.png";
        save(background(), "Background" + suffix);
        const std::pair<Look, const char*> looks[] = {
            {Look::Normal, "normal"}, {Look::Hover, "hover"}, {Look::Depressed, "depressed"}};
        for (const auto& [look, name] : looks) {
            save(roundButton(look, Mark::Cross), QString("XButton/%1").arg(name) + suffix);
            save(roundButton(look, Mark::Dash), QString("MButton/%1").arg(name) + suffix);
            save(roundButton(look, Mark::Gear), QString("SettingsButton/%1").arg(name) + suffix);
            save(goButton(look), QString("GoButton/%1").arg(name) + suffix);
        }
    }
    scale = 1;
    // The icons are drawn once at four fixed pixel sizes, with no "@2x" twins.
    for (const int size : {48, 64, 128, 256}) {
        save(icon(size), QString("icons/icon_%1x%1.png").arg(size));
    }
    return 0;
}
