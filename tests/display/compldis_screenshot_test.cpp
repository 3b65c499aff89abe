// A composite display with two traces and one comment memo, composed from the
// controls' back buffers. Pixels that a drawing or layout fault would change are checked; the
// picture stays in the build tree's artefact folder for people to look at.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

#include "commemo.h"
#include "compldis.h"
#include "overlay_host.h"
#include "test_pictures.h"

namespace display {
namespace {

// Paints a windowed control and its windowed children now.
void RepaintAll(vcl::TWinControl* c)
{
    c->Repaint();
    for (int i = 0; i < c->ControlCount(); ++i)
        if (auto* w = dynamic_cast<vcl::TWinControl*>(c->Controls(i)))
            RepaintAll(w);
}

// Copies a windowed control and its windowed children, in place, into one picture.
void Compose(QPainter& p, vcl::TWinControl* c, QPoint at)
{
    p.drawImage(at, c->BackBuffer());
    for (int i = 0; i < c->ControlCount(); ++i)
        if (auto* w = dynamic_cast<vcl::TWinControl*>(c->Controls(i)); w && w->Visible())
            Compose(p, w, at + QPoint(w->Left(), w->Top()));
}

TEST(CompleteDisplayPicture, TwoTracesAndAMemo)
{
    test::Host host(640, 320);
    auto* d = new TCompleteDisplay(&host);
    d->SetParent(&host);
    d->VerticalAxis3->SetVisible(false);
    d->VerticalAxis4->SetVisible(false);
    d->SetBounds(0, 0, 640, 320);
    d->SetclChColor(1, vcl::clLime);
    d->SetclChColor(2, vcl::clAqua);
    TGraphDisplay* s = d->Screen;
    RepaintAll(d); // the traces and the memo are drawn over what is painted here

    const int columns = s->Width() - 3;
    const double rowsPerUnit = (s->Height() - 2) / 8.0;
    for (int slot : {1, 2}) {
        const double amplitude = slot == 1 ? 3 : 1.5; // divisions
        double previous = 0;
        for (int x = 1; x <= columns; ++x) {
            const double phase = 2 * M_PI * 2 * x / columns;
            const int row = -static_cast<int>(
                Round(amplitude * rowsPerUnit * (slot == 1 ? std::sin(phase) : std::cos(phase))));
            s->daDraw[slot][2 * x - 1] = x == 1 ? row : static_cast<int>(previous);
            s->daDraw[slot][2 * x] = row;
            previous = row;
        }
        s->bNeedToDraw[static_cast<std::size_t>(slot)] = true; // redrawn by every repaint
        s->DrawSignal(slot);
    }

    // A memo on the display's memo layer, below the sine's crest; switching the layer on
    // repaints the panel with its traces under the memo.
    TCommentMemo& memo = *d->MemoList->Add(d->Memos);
    memo.AssignMemo(d->CommentMemo);
    memo.ShapeBrush()->SetColor(vcl::clYellow);
    memo.ShapePen()->SetColor(vcl::clRed);
    memo.LinePen()->SetColor(vcl::clRed);
    memo.Font()->SetColor(vcl::clRed);
    memo.Caption()->Add("crest");
    memo.SetShapeLeft(columns / 8 + 30);
    memo.SetShapeTop(s->Height() - 60);
    memo.SetVisible(true);
    d->RePaintGraphComponents();

    QImage shot(d->Width(), d->Height(), QImage::Format_RGB32);
    {
        QPainter p(&shot);
        Compose(p, d, QPoint(0, 0));
    }
    const auto px = [&](int x, int y) { return vcl::QColorToColor(QColor(shot.pixel(x, y))); };
    const int middle = s->Top() + s->Height() / 2 - 1;
    const int crest = columns / 8;
    EXPECT_EQ(px(s->Left() + crest, middle - static_cast<int>(Round(3 * rowsPerUnit))), vcl::clLime);
    EXPECT_EQ(px(s->Left() + columns / 4, middle + static_cast<int>(Round(1.5 * rowsPerUnit))), vcl::clAqua);
    // The memo's frame and its filling, where the layout put the panel.
    EXPECT_EQ(px(s->Left() + memo.ShapeLeft(), s->Top() + memo.ShapeTop() + 5), vcl::clRed);
    EXPECT_EQ(px(s->Left() + memo.ShapeLeft() + 2, s->Top() + memo.ShapeTop() + 2), vcl::clYellow);
    // The axes beside the panel: the upper handle of axis 1 is drawn in the channel's colour.
    const vcl::TLabel* handle = d->VerticalAxis1->Labels(4);
    EXPECT_EQ(px(d->VerticalAxis1->Left() + handle->Left() + 1, d->VerticalAxis1->Top() + handle->Top() + 1),
              vcl::clLime);

    EXPECT_FALSE(::test::SavePicture(shot, "complete_display").isEmpty());
}

} // namespace
} // namespace display
