// The cursor and zoom overlays on a real graph panel with a trace on it.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>

#include "cursors.h"
#include "graph.h"
#include "overlay_host.h"
#include "vcl/forms.h"
#include "zoombox.h"

using namespace display;
using namespace display::test;

namespace {

struct OnGraph : ::testing::Test {
    FakePointer pointer;
    Host host {500, 300};
    TGraphDisplay* graph = nullptr;
    void SetUp() override
    {
        graph = new TGraphDisplay(&host);
        graph->SetParent(&host);
        graph->SetBounds(0, 0, 502, 202);
        // A sine over the whole width in slot 1.
        for (int x = 1; x <= graph->Width() - 3; ++x) {
            const int v = static_cast<int>(std::lround(60 * std::sin(x / 20.0)));
            graph->daDraw[1][2 * x - 1] = v;
            graph->daDraw[1][2 * x] = v + 3;
        }
        graph->bNeedToDraw[1] = true;
        graph->Repaint();
    }
    QImage Panel() const { return graph->BackBuffer().copy(); }
};

} // namespace

TEST_F(OnGraph, CursorsFollowThePanelAndReportSamplesAndVolts)
{
    auto* cur = new TVoltSampleCursors(&host);
    cur->SetParent(graph);
    cur->SetAlign(vcl::alClient);
    VoltSampleCursors& c = cur->Cursors();
    c.SetCursorType(ctHorizontalVertical);
    c.SetBackgroundColor(graph->clBackColor());
    c.SetCursorColor(vcl::clRed);
    // The panel tells its children its size.
    graph->SetBounds(0, 0, 502, 202);
    graph->SetBounds(0, 0, 402, 202);
    EXPECT_EQ(cur->Width(), 402);
    EXPECT_EQ(cur->Height(), 202);
    EXPECT_EQ(c.LeftCursorPosVert(), 50); // +4 V after the first placement
    c.SetVisible(true);
    graph->Update();

    // Drag the left pair to column 100, row 75: sample 250 of 1000, +2 V.
    c.SetRightCursorPosHor(300);
    c.SetLeftCursorPosHor(10);
    Move(cur, 10, 50, false);
    Press(cur, 10, 50);
    Move(cur, 100, 75, true);
    Release(cur, 100, 75);
    EXPECT_EQ(c.LeftCursorSampleNr(), 250);
    EXPECT_EQ(c.LeftCursorPosHor(), 100);
    EXPECT_DOUBLE_EQ(c.LeftCursorVoltValue(), 2.0);
    // The lines are on the panel in the cursor colour where they cross the background.
    EXPECT_EQ(vcl::QColorToColor(graph->BackBuffer().pixelColor(100, 120)), vcl::clRed);
    EXPECT_EQ(cur->Color(), "Do not use this property");
}

TEST(CursorsOnAForm, NothingIsDrawnWhileTheFormIsMinimised)
{
    vcl::TForm form(nullptr);
    form.SetBounds(0, 0, 500, 300);
    form.Show();
    auto* graph = new TGraphDisplay(&form);
    graph->SetParent(&form);
    graph->SetBounds(0, 0, 402, 202);
    graph->Repaint();
    auto* cur = new TSampleRangeCursors(&form);
    cur->SetParent(graph);
    cur->SetAlign(vcl::alClient);
    cur->Cursors().SetBackgroundColor(graph->clBackColor());
    cur->Cursors().SetCursorColor(vcl::clRed);
    cur->SetVisible(true);
    graph->Repaint();
    const QImage shown = graph->BackBuffer().copy();
    form.SetWindowState(vcl::wsMinimized);
    cur->Cursors().SetLeftCursorPos(200); // moved while minimised: not drawn
    EXPECT_EQ(graph->BackBuffer(), shown);
    form.SetWindowState(vcl::wsNormal);
    graph->Repaint(); // back on screen: the panel and the cursors at their new place
    EXPECT_EQ(vcl::QColorToColor(graph->BackBuffer().pixelColor(200, 121)), vcl::clRed);
}

TEST_F(OnGraph, XorCursorsLeaveThePanelAsItWasWhenTheyGoBack)
{
    auto* cur = new TVoltSampleCursors(&host);
    cur->SetParent(graph);
    cur->SetAlign(vcl::alClient);
    VoltSampleCursors& c = cur->Cursors();
    c.SetCursorType(ctHorizontalVertical);
    c.SetBackgroundColor(graph->clBackColor());
    c.SetCursorColor(vcl::clBlue);
    const QImage bare = Panel();
    c.SetVisible(true);
    graph->Update();
    const QImage withCursors = Panel();
    EXPECT_NE(withCursors, bare);
    // Moving them about never repaints the panel; moving them back restores every pixel.
    for (int x : {30, 200, 380, 45})
        c.SetRightCursorPosHor(x);
    for (int y : {5, 190, 77})
        c.SetLeftCursorPosVert(y);
    c.SetRightCursorPosHor(20);
    c.SetLeftCursorPosVert(10);
    EXPECT_EQ(Panel(), withCursors);
    // Hidden: the panel is repainted without them.
    c.SetVisible(false);
    graph->Update();
    EXPECT_EQ(Panel(), bare);
}

TEST_F(OnGraph, ZoomBandIsXoredAndTheResultsFollowTheSelection)
{
    auto* zoom = new TZoomBox(&host);
    zoom->SetParent(graph);
    zoom->SetAlign(vcl::alClient);
    graph->Repaint();
    const QImage bare = Panel();
    int stops = 0;
    zoom->OnStopAdjust = [&](vcl::TObject*) { ++stops; };
    EXPECT_EQ(zoom->Width(), 502);
    Press(zoom, 0, 0);
    Move(zoom, 251, 101, true);
    EXPECT_NE(Panel(), bare); // the band is on the plot
    Move(zoom, 300, 120, true);
    Move(zoom, 251, 101, true);
    Release(zoom, 251, 101);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(Panel(), bare); // and gone after the release
    const ZoomBoxModel& z = zoom->Zoom();
    EXPECT_NEAR(z.VertGain[0], 2.0, 0.05);
    EXPECT_NEAR(z.HorGain, 2.0, 0.01);
    zoom->SetHeight(100); // below the smallest box: refused
    EXPECT_EQ(zoom->Height(), 202);
}
