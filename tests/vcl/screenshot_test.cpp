// One form with one of each control, rendered offscreen; the picture stays in the build
// tree's artefact folder (vcl_controls.png) for people to look at.
#include "vcl/buttons.h"
#include "vcl/comctrls.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/grids.h"
#include "vcl/stdctrls.h"

#include <gtest/gtest.h>

#include "test_pictures.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

using namespace vcl;

// Builds the form, shows it, lets the queued events run and then samples single pixels of the
// picture. The sample points follow from the bounds given to each control, so moving a control
// means moving its points too.
TEST(Screenshot, FormWithEveryControlRendersOffscreen)
{
    TForm form(nullptr);
    form.SetCaption("All controls");
    form.SetBounds(0, 0, 420, 320);

    // The constructor argument makes the form the owner, which frees the control later, so there
    // is no delete here; SetParent is the separate step that places it on the form.
    auto* panel = new TPanel(&form);
    panel->SetParent(&form);
    panel->SetBounds(10, 10, 180, 60);
    panel->SetCaption("Panel");
    panel->SetBevelInner(bvLowered);

    auto* label = new TLabel(&form);
    label->SetParent(&form);
    label->SetBounds(200, 10, 0, 0);
    label->SetCaption("Label");

    auto* box = new TPaintBox(&form);
    box->SetParent(&form);
    box->SetBounds(200, 40, 40, 30);
    // Runs when the box is painted, not now. The pointer is captured by value and stays valid
    // because the form owns the box and outlives the rendering.
    box->OnPaint = [box](TObject*) {
        box->Canvas()->Brush()->SetColor(clLime);
        box->Canvas()->FillRect(Rect(0, 0, box->Width(), box->Height()));
    };

    auto* shape = new TShape(&form);
    shape->SetParent(&form);
    shape->SetBounds(250, 40, 30, 30);
    shape->Brush()->SetColor(clRed);

    auto* bevel = new TBevel(&form);
    bevel->SetParent(&form);
    bevel->SetBounds(290, 40, 30, 30);

    auto* image = new TImage(&form);
    image->SetParent(&form);
    image->SetBounds(330, 40, 30, 30);
    image->Canvas()->Brush()->SetColor(clBlue);
    // Unlike the paint box, the image keeps its own picture, so it can be painted once before the
    // form is shown.
    image->Canvas()->FillRect(Rect(0, 0, 30, 30));

    auto* speed = new TSpeedButton(&form);
    speed->SetParent(&form);
    speed->SetBounds(10, 80, 60, 24);
    speed->SetCaption("Speed");
    // The group index comes first because a speed button stays down only when it belongs to a
    // group, that is, when its index is not 0.
    speed->SetGroupIndex(1);
    speed->SetDown(true);

    auto* button = new TButton(&form);
    button->SetParent(&form);
    button->SetBounds(80, 80, 75, 25);
    button->SetCaption("Button");

    auto* edit = new TEdit(&form);
    edit->SetParent(&form);
    edit->SetBounds(165, 80, 100, 22);
    edit->SetText("1000");

    auto* check = new TCheckBox(&form);
    check->SetParent(&form);
    check->SetBounds(275, 80, 100, 20);
    check->SetCaption("Check");
    check->SetChecked(true);

    auto* radio = new TRadioButton(&form);
    radio->SetParent(&form);
    radio->SetBounds(275, 105, 100, 20);
    radio->SetCaption("Radio");

    auto* group = new TRadioGroup(&form);
    group->SetParent(&form);
    group->SetBounds(10, 115, 140, 70);
    group->SetCaption("Group");
    group->Items()->Add("One");
    group->Items()->Add("Two");
    // Selects the second entry, so both must have been added before.
    group->SetItemIndex(1);

    auto* combo = new TComboBox(&form);
    combo->SetParent(&form);
    combo->SetBounds(165, 115, 100, 22);
    combo->Items()->Add("Linear");
    combo->Items()->Add("Logarithmic");
    combo->SetItemIndex(1);

    auto* grid = new TStringGrid(&form);
    grid->SetParent(&form);
    grid->SetBounds(165, 150, 240, 100);
    grid->SetDefaultColWidth(50);
    grid->SetDefaultRowHeight(18);
    grid->SetCells(1, 1, "1.000");

    auto* status = new TStatusBar(&form);
    status->SetParent(&form);
    status->Panels()->Add()->SetText("Ready");
    status->Panels()->Items(0)->SetWidth(150);
    status->Panels()->Add()->SetText("Hint");

    form.Show();
    // Lets pending layout and paint events run before the picture is taken.
    Application->ProcessMessages();
    const QImage shot = form.Handle()->grab().toImage();

    EXPECT_EQ(shot.width(), 420);
    EXPECT_EQ(shot.height(), 320);
    const auto px = [&](int x, int y) { return QColorToColor(shot.pixelColor(x, y)); };
    EXPECT_EQ(px(5, 5), clSilver) << "form face";
    EXPECT_EQ(px(10, 10), clWhite) << "panel's raised bevel, top-left";
    // The last pixel inside the panel: 10 + 180 - 1 = 189 across and 10 + 60 - 1 = 69 down.
    EXPECT_EQ(px(189, 69), clGray) << "panel's raised bevel, bottom-right";
    EXPECT_EQ(px(215, 55), clLime) << "paint box";
    // The shape spans 250 to 279 by 40 to 69, so this point lies well inside, while the next check
    // takes its top-left corner, where the pen draws.
    EXPECT_EQ(px(265, 55), clRed) << "shape interior";
    EXPECT_EQ(px(250, 40), clBlack) << "shape outline";
    EXPECT_EQ(px(345, 55), clBlue) << "image";
    EXPECT_EQ(px(10, 80), clGray) << "speed button down: sunken frame";
    // The bar was given no bounds, so both its place and its height of 19 come from its own
    // defaults: 320 - 19 = 301.
    EXPECT_EQ(status->Top(), 320 - 19) << "status bar aligned to the bottom";
    EXPECT_EQ(px(200, 320 - 19), clSilver);
    // An empty result would mean that the picture was not saved.
    EXPECT_FALSE(test::SavePicture(shot, "vcl_controls").isEmpty());
}
