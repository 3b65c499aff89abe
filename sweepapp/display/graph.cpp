#include "graph.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "vcl/winapi.h"

namespace display {

using vcl::TColor;

const std::array<TColor, 20> GraphStandardColors
    = {0x000000, 0x0000B0, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080, 0xC0C0C0, 0x0000FF,
       0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF, 0x0080FF, 0x004080, 0x8000FF, 0x400098};

namespace {

// The last column whose pair fits a point buffer.
constexpr int kMaxColumn = TPointBuffer::kSize / 2;

int StandardColorIndex(TColor c)
{
    for (std::size_t k = 0; k < GraphStandardColors.size(); ++k)
        if (GraphStandardColors[k] == c)
            return static_cast<int>(k);
    return -1;
}

} // namespace

TPointBuffer::TPointBuffer() : v_(static_cast<std::int32_t*>(std::calloc(kSize, sizeof(std::int32_t))))
{
    if (!v_)
        throw std::bad_alloc();
}

TSlotBuffers::TSlotBuffers()
{
    for (auto& s : slots_)
        s = std::make_unique<TPointBuffer>();
}

int TGraphDisplay::ScreenBits()
{
    return vcl::ScreenSeam().BitsPerPixel();
}

TGraphDisplay::TGraphDisplay(vcl::TComponent* AOwner) : vcl::TPanel(AOwner)
{
    bFirstDraw.fill(true);
    bNeedToDraw.fill(false);
    bInternalUpdate = true;
    SetColor(vcl::clBlack);
    SetclBackColor(vcl::clWhite);
    SetclGridColor(vcl::clGray);
    SetHorAxisType(atLin);
    SetBevelOuter(vcl::bvNone);
    SetBorderStyle(vcl::bsNone);
    vcl::TPanel::SetBounds(Left(), Top(), kMinWidth, kMinHeight);
    bInternalUpdate = false;
    ColorArray = GraphStandardColors;
    const TColor slotColors[]
        = {0x00FF00, 0xFFFF00, 0x0080FF, 0x00FFFF, 0x0000FF, 0xFF0000, 0x008000, 0x008080, 0xFF00FF};
    for (int i = 1; i <= 9; ++i)
        SetGraphColor(i, slotColors[i - 1]);
    FLoFreq = 10;
    FHiFreq = 10000;
    FbHoldUpdating = false;
}

TGraphDisplay::~TGraphDisplay() = default;

void TGraphDisplay::SetHeight(int v)
{
    if (v == Height() || v < kMinHeight)
        return;
    vcl::TPanel::SetHeight(v);
}

void TGraphDisplay::SetWidth(int v)
{
    if (v == Width() || v < kMinWidth)
        return;
    vcl::TPanel::SetWidth(v);
}

void TGraphDisplay::SetclGridColor(TColor v)
{
    if (v == FclGridColor)
        return;
    FclGridColor = v;
    Invalidate();
}

void TGraphDisplay::SetclBackColor(TColor v)
{
    // Always acts: re-applying the colour is how the drawing colours get recomputed.
    FclBackColor = v;
    SetColor(v);
    Canvas()->Brush()->SetColor(v);
    bNewBackgroundColor = true;
    Invalidate();
}

void TGraphDisplay::SetHorAxisType(TAxisType v)
{
    if (v == FHorAxisType)
        return;
    FHorAxisType = v;
    if (v == atLog)
        RecalcLogPositions(Width());
    Invalidate();
}

void TGraphDisplay::SetbShowRiseTime(bool v)
{
    if (v == FbShowRiseTime)
        return;
    FbShowRiseTime = v;
    Invalidate();
}

void TGraphDisplay::SetNumberHorDivs(int v)
{
    if (v == FNumberHorDivs)
        return;
    FNumberHorDivs = v;
    Invalidate();
}

void TGraphDisplay::SetrLoFreq(double v)
{
    if (v == FLoFreq)
        return;
    FLoFreq = v;
    FrequencyRangeChanged();
}

void TGraphDisplay::SetrHiFreq(double v)
{
    if (v == FHiFreq)
        return;
    FHiFreq = v;
    FrequencyRangeChanged();
}

// A log axis places its marks anew for the new range.
void TGraphDisplay::FrequencyRangeChanged()
{
    if (FHorAxisType == atLog) {
        RecalcLogPositions(Width() - 2);
        if (!FbHoldUpdating)
            Invalidate();
    }
}

void TGraphDisplay::SetbHoldUpdating(bool v)
{
    if (v == FbHoldUpdating)
        return;
    FbHoldUpdating = v;
    if (!v)
        Invalidate();
}

void TGraphDisplay::RecalcLogPositions(int pixels)
{
    // One frequency spans no decade: no marks, rather than those of the range before.
    if (LogRangeIsDegenerate(FLoFreq, FHiFreq))
        FLogAxisPosArray.a.fill(0);
    CalcLogAxisPositions(FLoFreq, FHiFreq, static_cast<std::uint16_t>(std::clamp(pixels, 0, 0xFFFF)),
                         &FLogAxisPosArray);
}

void TGraphDisplay::SetGraphColor(int i, TColor C)
{
    const std::size_t s = slot(i);
    if (C == FclGraphColor[s] && !bInternalUpdate)
        return;
    FclGraphColor[s] = C;
    const int k = StandardColorIndex(C);
    // A colour outside the standard list cannot be shown under XOR; the slot keeps its pen.
    if (k >= 0)
        clGraphDrawColor[s] = ColorArray[static_cast<std::size_t>(k)];
    Invalidate();
}

void TGraphDisplay::UpdateColors()
{
    bInternalUpdate = true;
    SetclBackColor(FclBackColor);
    for (int i = 1; i <= 9; ++i)
        SetGraphColor(i, FclGraphColor[static_cast<std::size_t>(i)]);
    bInternalUpdate = false;
}

// The border in the grid colour, the bottom and right edges in the background colour; the
// inside is filled with the background when fill is bsSolid and left as it is for bsClear.
void TGraphDisplay::DrawBorder(vcl::TBrushStyle fill)
{
    vcl::TCanvas* c = Canvas();
    const int w = Width();
    const int h = Height();
    c->Pen()->SetMode(vcl::pmCopy);
    c->Pen()->SetColor(FclBackColor);
    c->MoveTo(0, h - 1);
    c->LineTo(w - 1, h - 1);
    c->LineTo(w - 1, 0);
    c->Pen()->SetColor(FclGridColor);
    c->Brush()->SetColor(FclBackColor);
    c->Brush()->SetStyle(fill);
    c->Rectangle(0, 0, w - 1, h - 1);
}

void TGraphDisplay::DrawFrame()
{
    DrawBorder(vcl::bsClear);
}

void TGraphDisplay::DrawGrid()
{
    vcl::TCanvas* c = Canvas();
    const int w = Width();
    const int h = Height();
    const int n = FNumberHorDivs;

    DrawBorder(vcl::bsSolid);

    const auto dot = [&](int x, int y) { c->SetPixel(x, y, FclGridColor); };
    const int rowStep = (h - 1) / 8;
    const auto dotRow = [&](int b) { return static_cast<int>(Round(b * ((h - 2) / 40.0))); };
    // The rows of the vertical divisions, dotted at five dots per horizontal division.
    const auto divisionRows = [&] {
        for (int a = 1; a <= 5 * n; ++a) {
            const int x = static_cast<int>(Round(a * ((w - 2) / (5.0 * n))));
            for (int i = 1; i <= 7; ++i)
                dot(x, i * rowStep);
        }
    };

    if (FHorAxisType == atLin) {
        if (n > 0) {
            divisionRows();
            for (int a = 1; a <= n - 1; ++a) {
                const int x = a * ((w - 1) / n);
                for (int b = 1; b <= 40; ++b)
                    dot(x, dotRow(b));
            }
        }
    } else {
        const TLogAxisPositions& pos = FLogAxisPosArray;
        for (int j = 1; j <= TLogAxisPositions::kCount; ++j) {
            if (pos[j] < 0 || pos[j] > w - 2)
                continue;
            for (int b = 1; b <= 40; ++b)
                dot(pos[j], dotRow(b));
        }
        static const double kFour[] = {std::log10(4.0)};
        static const double kTwoFive[] = {std::log10(2.0), std::log10(5.0)};
        static const double kEven[]
            = {std::log10(2.0), std::log10(4.0), std::log10(6.0), std::log10(8.0), 1.0};
        static const double kNine[] = {0.138, 0.263, 0.379, 0.485, 0.585, 0.678, 0.766, 0.848, 0.926};
        // The rows' dots subdivide the gaps between marks; the columns are the same on every row.
        std::vector<int> columns;
        int inside = 0;
        for (int j = 1; j < TLogAxisPositions::kCount; ++j) {
            const int g = pos[j + 1] - pos[j];
            const double* f = nullptr;
            int count = 0;
            if (g < 4) {
                continue;
            } else if (g <= 9) {
                f = kFour, count = 1;
            } else if (g <= 29) {
                f = kTwoFive, count = 2;
            } else if (g <= 49) {
                f = kEven, count = 5;
            } else {
                f = kNine, count = 9;
            }
            for (int k = 0; k < count; ++k) {
                const int x = static_cast<int>(Round(f[k] * g + pos[j]));
                if (x >= 0 && x <= w - 2) {
                    columns.push_back(x);
                    inside += x > 0 && x < w - 2; // the frame's columns show none
                }
            }
        }
        // A range inside one or two gaps (a narrow band, one frequency) keeps only the few of
        // their dots that fall in the panel, or none: fewer than one a division gives the curves
        // no scale to be read against, so the rows of the divisions are dotted instead.
        if (inside < n) {
            if (n > 0)
                divisionRows();
        } else {
            for (int i = 1; i <= 7; ++i)
                for (int x : columns)
                    dot(x, i * rowStep);
        }
    }

    if (FbShowRiseTime && n > 0) {
        const int y15 = static_cast<int>(Round((h - 2) / 8.0 * 1.5));
        const int y65 = static_cast<int>(Round((h - 2) / 8.0 * 6.5));
        for (int a = 1; a <= 10 * n; ++a) {
            const int x = static_cast<int>(Round(a * ((w - 2) / (10.0 * n))));
            dot(x, y15);
            dot(x, y65);
        }
        c->Font()->SetColor(FclGridColor);
        c->Font()->SetName("Arial");
        c->Font()->SetSize(7);
        const int x = static_cast<int>(Round(static_cast<double>(w) / (10.0 * n)));
        const auto label = [&](const char* text, double row) {
            const int th = c->TextHeight(text);
            c->TextOut(x, static_cast<int>(Round(h / 8.0 * row - th / 2.0)), text);
        };
        label("100", 1.5);
        label("90", 2);
        label("10", 6);
        label("0", 6.5);
    }
}

TColor TGraphDisplay::XorColorOf(TColor color, int x, int y)
{
    if (ScreenBits() >= 24)
        return (color ^ FclBackColor) & 0xFFFFFF;
    // Below true colour the screen decides what XOR-drawing gives: ask it with a short line
    // that is drawn twice, which leaves the pixels as they were.
    vcl::TCanvas* c = Canvas();
    const TColor saved = c->Pen()->Color();
    c->Pen()->SetMode(vcl::pmXor);
    c->Pen()->SetColor(color);
    c->MoveTo(x, y);
    c->LineTo(x + 2, y);
    const TColor result = c->Pixel(x + 1, y);
    c->MoveTo(x, y);
    c->LineTo(x + 2, y);
    c->Pen()->SetColor(saved);
    return result;
}

void TGraphDisplay::RebuildDrawColors()
{
    vcl::TCanvas* c = Canvas();
    const int w = Width();
    const int h = Height();
    c->Pen()->SetMode(vcl::pmXor);
    int fx = -1;
    int fy = -1;
    for (int x = 0; x < w - 3 && fx < 0; ++x)
        for (int y = 1; y < h - 3; ++y)
            if (c->Pixel(x, y) == FclBackColor) {
                fx = x;
                fy = y;
                break;
            }
    // Nothing painted yet: try again at the next draw.
    if (fx < 0 || fx + 1 >= w - 3)
        return;
    for (std::size_t k = 0; k < ColorArray.size(); ++k)
        ColorArray[k] = XorColorOf(GraphStandardColors[k], fx + 1, fy);
    bNewBackgroundColor = false;
    bInternalUpdate = true;
    for (int i = 1; i <= 9; ++i)
        SetGraphColor(i, FclGraphColor[static_cast<std::size_t>(i)]);
    bInternalUpdate = false;
}

void TGraphDisplay::DrawSignal(int nGraph)
{
    const std::size_t s = slot(nGraph);
    if (bNewBackgroundColor)
        RebuildDrawColors();

    vcl::TCanvas* c = Canvas();
    const int h = Height();
    nVertDrawOffset = h / 2 - 1;
    const int off = nVertDrawOffset;
    const int upper = h - off - 3;
    const int lower = 1 - off;

    c->Pen()->SetMode(vcl::pmXor);
    c->Pen()->SetColor(clGraphDrawColor[s]);
    TPointBuffer& draw = daDraw[nGraph];
    TPointBuffer& wipe = daWipe[nGraph];
    const int lastColumn = std::min(Width() - 3, kMaxColumn);
    for (int x = 1; x <= lastColumn; ++x) {
        const bool drawn = !bFirstDraw[s] && wipe[2 * x - 1] != TPointBuffer::kNoPoint;
        const auto erase = [&] {
            c->MoveTo(x, off + wipe[2 * x - 1]);
            c->LineTo(x, off + wipe[2 * x] - 1);
        };
        if (draw[2 * x - 1] == TPointBuffer::kNoPoint || draw[2 * x] == TPointBuffer::kNoPoint) {
            if (drawn)
                erase();
            wipe[2 * x - 1] = wipe[2 * x] = TPointBuffer::kNoPoint;
            continue;
        }
        int a = std::clamp(draw[2 * x - 1], lower, upper);
        int b = std::clamp(draw[2 * x], lower, upper);
        if (a < b)
            std::swap(a, b);
        // The column's segment as it stands: erasing and drawing it again under
        // XOR would leave every pixel as it is, so nothing is drawn. A trace
        // that grows by a point from frame to frame is drawn where it changed.
        if (drawn && wipe[2 * x - 1] == a && wipe[2 * x] == b)
            continue;
        // Rows top down to bottom, both included, XORed in this column.
        const auto rows = [&](int top, int bottom) {
            if (top < bottom)
                return;
            c->MoveTo(x, off + top);
            c->LineTo(x, off + bottom - 1);
        };
        const int oldTop = wipe[2 * x - 1], oldBottom = wipe[2 * x];
        if (drawn && oldBottom <= a && b <= oldTop) {
            // Old and new segment overlap: the rows of both would be XORed twice, which leaves
            // them as they are, so only the rows of one of them alone are drawn.
            rows(std::max(a, oldTop), std::min(a, oldTop) + 1);
            rows(std::max(b, oldBottom) - 1, std::min(b, oldBottom));
        } else {
            if (drawn)
                erase();
            rows(a, b);
        }
        wipe[2 * x - 1] = a;
        wipe[2 * x] = b;
    }
    bFirstDraw[s] = false;
    c->Pen()->SetMode(vcl::pmCopy);
}

void TGraphDisplay::DrawXYSignal(int nGraph)
{
    if (nGraph < 1 || nGraph > 8)
        throw std::out_of_range("XY slot out of range");
    if (lwNrXYPoints < 3)
        return;
    if (lwNrXYPoints > static_cast<std::uint32_t>(TPointBuffer::kSize))
        throw std::out_of_range("XY point count beyond the point buffer");
    nVertDrawOffset = Height() / 2 - 1;
    nHorDrawOffset = Width() / 2 - 1;
    if (nGraph == 1)
        DrawGrid();

    vcl::TCanvas* c = Canvas();
    const TColor color = nGraph == 5 ? FclGraphColor[5] : FclGraphColor[1];
    c->Pen()->SetMode(vcl::pmCopy);
    c->Pen()->SetColor(color);
    const TPointBuffer& xs = daDraw[nGraph];
    const TPointBuffer& ys = daDraw[nGraph + 1];
    c->MoveTo(nHorDrawOffset + xs[1], nVertDrawOffset + ys[1]);
    const int last = static_cast<int>(lwNrXYPoints) - 1;
    for (int k = 2; k <= last; ++k) {
        const int x = nHorDrawOffset + xs[k];
        const int y = nVertDrawOffset + ys[k];
        c->LineTo(x, y);
        c->SetPixel(x, y, color);
    }
    DrawFrame();
}

void TGraphDisplay::Paint()
{
    vcl::TPanel::Paint();
    DrawGrid();
    bFirstDraw.fill(true);
    if (DisplayMode == dmXY) {
        if (bNeedToDraw[1])
            DrawXYSignal(1);
        if (bNeedToDraw[5])
            DrawXYSignal(5);
    } else {
        for (int n = 1; n <= 9; ++n)
            if (bNeedToDraw[static_cast<std::size_t>(n)])
                DrawSignal(n);
    }
}

void TGraphDisplay::Resize()
{
    vcl::TPanel::Resize();
    if (FHorAxisType == atLog)
        RecalcLogPositions(Width() - 2);
    Invalidate();
}

void TGraphDisplay::WndProc(vcl::TMessage& Message)
{
    if (Message.Msg == vcl::WM_SIZE && (Height() < kMinHeight || Width() < kMinWidth))
        vcl::TPanel::SetBounds(Left(), Top(), std::max(Width(), kMinWidth), std::max(Height(), kMinHeight));
    vcl::TPanel::WndProc(Message);
    if (Message.Msg == vcl::WM_WINDOWPOSCHANGED) {
        static const unsigned scopeResized = vcl::RegisterWindowMessage("WM_SCOPERESIZED");
        vcl::TMessage m;
        m.Msg = scopeResized;
        m.WParam = static_cast<vcl::WPARAM>(Width());
        m.LParam = static_cast<vcl::LPARAM>(Height());
        m.Result = 0;
        Broadcast(m);
    }
}

} // namespace display
