// A plot panel with both axes and two traces, composed from the controls' back buffers and
// written as a PNG into the build tree for people to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include <cmath>

#include "graph.h"
#include "horaxis.h"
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

    // The traces show in their own colours: lime and aqua.
    int lime = 0, aqua = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const vcl::TColor c = vcl::QColorToColor(QColor(shot.pixel(x, y)));
            lime += c == 0x00FF00;
            aqua += c == 0xFFFF00;
        }
    EXPECT_GT(lime, columns);
    EXPECT_GT(aqua, columns);
    EXPECT_EQ(vaxis->Labels(4)->Caption(), "2.00");
    EXPECT_EQ(haxis->Labels(10)->Caption(), "2.10ms");

    const QString dir = QStringLiteral(DISPLAY_ARTIFACT_DIR);
    QDir().mkpath(dir);
    const QString file = dir + "/display_panel.png";
    ASSERT_TRUE(shot.save(file, "PNG"));
    EXPECT_FALSE(QImage(file).isNull());
}

} // namespace
} // namespace display
