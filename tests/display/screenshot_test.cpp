// A plot panel with both axes and two traces, composed from the controls' back buffers; the
// pixels that place the traces and the axis handles are checked, and the picture stays in the
// build tree's artefact folder for people to look at.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

#include "graph.h"
#include "horaxis.h"
#include "test_pictures.h"
#include "vertaxis.h"

namespace display {
namespace {

TEST(Screenshot, PanelWithBothAxesAndTwoTraces)
{
    vcl::TCustomControl host(nullptr);
    host.SetColor(vcl::clBlack);
    host.SetBounds(0, 0, 700, 432);

    auto* vaxis = new TVerticalAxis(&host);
    vaxis->SetParent(&host);
    vaxis->SetControlState(vaxis->ControlState() & ~vcl::csCreating);
    vaxis->SetBounds(0, 0, 50, 415);
    vaxis->SetrSensitivity(2); // +-2 V full scale

    auto* graph = new TGraphDisplay(&host);
    graph->SetParent(&host);
    graph->SetclBackColor(vcl::clBlack);
    graph->SetBounds(50, 7, 640, 401);

    auto* haxis = new THorizontalAxis(&host);
    haxis->SetParent(&host);
    haxis->SetBounds(50 - 20, 415, 640 + 40, 16);
    haxis->SetlRecLen(2100);
    haxis->SetlPostSamples(2100);
    haxis->SetrHorGain(1);
    haxis->SetlHorOffset(0);
    haxis->SetrSampleFreq(1e6);
    host.Repaint();
    graph->Repaint();

    // Two traces: a sine of 1.5 V and a cosine of 0.75 V over two periods.
    const int columns = graph->Width() - 3;
    const double pixelsPerVolt = (graph->Height() - 1) / 8.0 / (2.0 / 4);
    for (int slot : {1, 2}) {
        const double amplitude = slot == 1 ? 1.5 : 0.75;
        double previous = 0;
        for (int x = 1; x <= columns; ++x) {
            const double phase = 2 * M_PI * 2 * x / columns;
            const double v = amplitude * (slot == 1 ? std::sin(phase) : std::cos(phase));
            const int row = -static_cast<int>(Round(v * pixelsPerVolt));
            graph->daDraw[slot][2 * x - 1] = x == 1 ? row : static_cast<int>(previous);
            graph->daDraw[slot][2 * x] = row;
            previous = row;
        }
        graph->bNeedToDraw[slot] = true;
        graph->DrawSignal(slot);
    }
    graph->Update();
    vaxis->Update();
    haxis->Update();

    QImage shot = host.BackBuffer().copy();
    {
        QPainter p(&shot);
        for (vcl::TWinControl* c :
             {static_cast<vcl::TWinControl*>(vaxis), static_cast<vcl::TWinControl*>(graph),
              static_cast<vcl::TWinControl*>(haxis)})
            p.drawImage(c->Left(), c->Top(), c->BackBuffer());
    }

    const auto px = [&](int x, int y) { return vcl::QColorToColor(QColor(shot.pixel(x, y))); };
    const vcl::TColor lime = 0x00FF00, aqua = 0xFFFF00;
    // Column x of the graph panel is its pixel column x; rows count from the panel's middle.
    const int middle = graph->Top() + graph->Height() / 2 - 1;
    const auto rowOf = [&](double volts) { return middle - static_cast<int>(Round(volts * pixelsPerVolt)); };
    // The sine's first crest (+1.5 V) and trough (-1.5 V), and the cosine's first trough (-0.75 V).
    const int crest = columns / 8, trough = 3 * columns / 8, half = columns / 4;
    EXPECT_EQ(px(graph->Left() + crest, rowOf(1.5)), lime);
    EXPECT_EQ(px(graph->Left() + trough, rowOf(-1.5)), lime);
    EXPECT_EQ(px(graph->Left() + half, rowOf(-0.75)), aqua);
    // Nothing of a trace above the crest or below the trough.
    for (int y = graph->Top() + 1; y < rowOf(1.5) - 1; ++y)
        EXPECT_NE(px(graph->Left() + crest, y), lime) << "row " << y;
    for (int y = rowOf(-1.5) + 2; y < graph->Top() + graph->Height() - 1; ++y)
        EXPECT_NE(px(graph->Left() + trough, y), lime) << "row " << y;

    // The axes' end labels are the handles, drawn inverted in the axis colour.
    const vcl::TLabel* top = vaxis->Labels(4);
    EXPECT_EQ(vaxis->UpperHandle(), 4);
    EXPECT_EQ(px(vaxis->Left() + top->Left() + 1, vaxis->Top() + top->Top() + 1), lime);
    EXPECT_EQ(vaxis->Labels(4)->Caption(), "2.00");
    EXPECT_EQ(haxis->Labels(10)->Caption(), "2.10ms");

    EXPECT_FALSE(::test::SavePicture(shot, "display_panel").isEmpty());
}

} // namespace
} // namespace display
