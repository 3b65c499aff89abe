/*
 * Keeps the memos of a display at the same sample and voltage while the plot is zoomed, scrolled
 * or resized. Each scaling setter notes the old value as the previous one, and the matching
 * rescale method maps the memos from old pixels through samples or volts to new pixels, then makes
 * the current scale the previous one. Loading uses the same path: the memos are read at the saved
 * surface size, and going back to the current size moves them into place. The list deletes its
 * memos, but learns through Notification when an owner frees one first.
 */
#include "cmemcomp.h"

#include <algorithm>
#include <cmath>

#include "vcl/inifiles.h"

namespace display {

// ---- list

TCommentMemoList::~TCommentMemoList()
{
    while (!items_.empty())
        Delete(1);
}

TSampleCommentMemo* TCommentMemoList::Add(vcl::TComponent* AOwner)
{
    auto* memo = new TSampleCommentMemo(AOwner);
    items_.push_back(memo);
    return memo;
}

void TCommentMemoList::Delete(int wIndex)
{
    if (wIndex < 1 || wIndex > CommentsInList())
        return;
    const auto it = items_.begin() + (wIndex - 1);
    TSampleCommentMemo* memo = *it;
    items_.erase(it); // out of the list before it goes, so its removal notice finds nothing
    delete memo;
}

TSampleCommentMemo* TCommentMemoList::Get(int wIndex) const
{
    if (wIndex < 1 || wIndex > CommentsInList())
        return nullptr;
    return items_[static_cast<std::size_t>(wIndex - 1)];
}

void TCommentMemoList::Forget(const vcl::TComponent* memo)
{
    // Only pointers are compared, so a component that is not in the list may be passed and changes
    // nothing.
    items_.erase(std::remove(items_.begin(), items_.end(), memo), items_.end());
}

// ---- collection

TCommentMemoComponent::TCommentMemoComponent(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) { }

TCommentMemoComponent::~TCommentMemoComponent()
{
    // Done while the list is still whole, because a memo that goes may call Notification on this
    // collection.
    DeleteAll();
}

TSampleCommentMemo* TCommentMemoComponent::Track(TSampleCommentMemo* memo)
{
    // The memo's owner may free it before the collection does: the collection then forgets it.
    memo->FreeNotification(this);
    return memo;
}

void TCommentMemoComponent::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation)
{
    vcl::TComponent::Notification(AComponent, Operation);
    if (Operation == vcl::opRemove)
        CommentList.Forget(AComponent);
}

TSampleCommentMemo* TCommentMemoComponent::Add(vcl::TComponent* AOwner)
{
    TSampleCommentMemo* memo = Track(CommentList.Add(AOwner));
    memo->SetShapeHeight(1);
    return memo;
}

void TCommentMemoComponent::DeleteAll()
{
    while (CommentList.CommentsInList() > 0)
        CommentList.Delete(1);
}

// ---- scaling

void TCommentMemoComponent::SetHorizontalOffset(int v)
{
    if (v == FHorOffset)
        return;
    // An offset not yet set takes the new value as its own predecessor, so the two cancel out in
    // the map and the first value moves no memo.
    lPrevHorOffset = FHorOffset < 0 ? v : FHorOffset;
    FHorOffset = v;
    RescaleHorizontal();
}

void TCommentMemoComponent::SetHorizontalGain(double v)
{
    if (v == FHorGain)
        return;
    rPrevHorGain = FHorGain <= 0 ? v : FHorGain;
    FHorGain = v;
    RescaleHorizontal();
}

void TCommentMemoComponent::SetTotalSamples(int v)
{
    if (v == FTotSamples)
        return;
    lPrevTotSamples = FTotSamples <= 0 ? v : FTotSamples;
    FTotSamples = v;
    RescaleHorizontal();
}

void TCommentMemoComponent::SetScreenWidth(int v)
{
    if (v == FScreenWidth)
        return;
    nPrevScreenWidth = FScreenWidth <= 0 ? v : FScreenWidth;
    FScreenWidth = v;
    RescaleHorizontal();
}

void TCommentMemoComponent::SetVerticalOffset(double v)
{
    // A tiny change is dropped without being stored, so a slow drift still takes effect once its
    // sum exceeds the tolerance.
    if (std::fabs(v - FVertOffset) <= 1e-6)
        return;
    // The threshold lies just above the creation value of -100000000, which marks the offset as
    // not yet set.
    rPrevVertOffset = FVertOffset <= -99999999.0 ? v : FVertOffset;
    FVertOffset = v;
    RescaleVertical();
}

void TCommentMemoComponent::SetVerticalGain(double v)
{
    if (v == FVertGain)
        return;
    rPrevVertGain = FVertGain <= 0 ? v : FVertGain;
    FVertGain = v;
    RescaleVertical();
}

void TCommentMemoComponent::SetSensitivity(double v)
{
    if (v == FSens)
        return;
    rPrevSens = FSens <= 0 ? v : FSens;
    FSens = v;
    RescaleVertical();
}

void TCommentMemoComponent::SetScreenHeight(int v)
{
    if (v == FScreenHeight)
        return;
    nPrevScreenHeight = FScreenHeight <= 0 ? v : FScreenHeight;
    FScreenHeight = v;
    RescaleVertical();
}

void TCommentMemoComponent::RescaleHorizontal()
{
    // Old pixel -> sample -> new pixel. Without a usable scale on either side (a divisor of 0,
    // a surface of 2 pixels or less) the memos stay where they are.
    const double oldSpan = nPrevScreenWidth - 2.0, newSpan = FScreenWidth - 2.0;
    const bool usable = oldSpan > 0 && newSpan > 0 && rPrevHorGain != 0 && FTotSamples != 0;
    if (usable) {
        // With 1000 samples on 500 usable pixels at gain 1, pixel 250 is sample 500; when the
        // offset goes from 0 to 100, it moves to pixel 200.
        const auto mapH = [&](double x) {
            return (x * lPrevTotSamples / oldSpan / rPrevHorGain + lPrevHorOffset - FHorOffset) * FHorGain
                * newSpan / FTotSamples;
        };
        for (int n = 1; n <= CommentList.CommentsInList(); ++n) {
            TSampleCommentMemo* m = CommentList.Get(n);
            // The old position is kept, since the end of the line is computed from it after the
            // shape has moved.
            const double x0 = m->PreciseShapeLeft();
            m->SetPreciseShapeLeft(mapH(x0));
            double a = m->LineLeft() - m->ShapeLeft();
            if (std::fabs(m->PreciseLineWidth()) <= 1e-6)
                a *= FHorGain;
            // The shape keeps its size in pixels, so the line's end is mapped on its own and the
            // width is what remains from the new line start. When the gain doubles from 1 at
            // offset 0, a shape at 100 with its line starting 20 further and 130 wide moves to
            // 200; the end goes from 250 to 500 and the width becomes 280.
            m->SetPreciseLineWidth(mapH(a + x0 + m->PreciseLineWidth()) - (a + m->PreciseShapeLeft()));
        }
    }
    // Done even when nothing could be mapped: the next setter notes only its own previous value
    // and relies on the others matching the current scale.
    lPrevTotSamples = FTotSamples;
    nPrevScreenWidth = FScreenWidth;
    rPrevHorGain = FHorGain;
    lPrevHorOffset = FHorOffset;
}

void TCommentMemoComponent::RescaleVertical()
{
    // Old pixel -> volts -> new pixel, guarded like the horizontal map.
    const double cp = (nPrevScreenHeight - 2) / 2.0, c = (FScreenHeight - 2) / 2.0;
    const bool usable = cp > 0 && c > 0 && rPrevVertGain != 0 && FSens != 0;
    if (usable) {
        // With a height of 202 the centre is pixel 100. At sensitivity 5 and gain 1, raising the
        // offset from 0 to 1 moves a memo from pixel 100 to 80, since volts grow upwards and
        // pixels downwards.
        const auto mapV = [&](double y) {
            const double v = ((cp - y) / cp * rPrevSens - rPrevVertOffset) / rPrevVertGain;
            return (v * FVertGain + FVertOffset) / FSens * (-c) + c;
        };
        for (int n = 1; n <= CommentList.CommentsInList(); ++n) {
            TSampleCommentMemo* m = CommentList.Get(n);
            const double y0 = m->PreciseShapeTop();
            m->SetPreciseShapeTop(mapV(y0));
            // A level line stays level instead of being tilted towards its old voltage.
            if (m->LineHeight() != 0) {
                const double d = m->LineTop() - m->ShapeTop();
                m->SetPreciseLineHeight(mapV(d + y0 + m->PreciseLineHeight()) - (d + m->PreciseShapeTop()));
            }
        }
    }
    rPrevSens = FSens;
    nPrevScreenHeight = FScreenHeight;
    rPrevVertGain = FVertGain;
    rPrevVertOffset = FVertOffset;
}

// ---- settings

void TCommentMemoComponent::SaveSettings(const vcl::String& HeightWidthSection, const vcl::String& FileName,
                                         const vcl::String& Section) const
{
    const int count = CommentList.CommentsInList();
    if (count > 0) {
        vcl::TIniFile ini(FileName);
        ini.WriteInteger(HeightWidthSection, "Previous width", FScreenWidth);
        ini.WriteInteger(HeightWidthSection, "Previous height", FScreenHeight);
    }
    for (int n = 1; n <= count; ++n) {
        const TSampleCommentMemo* m = CommentList.Get(n);
        // The flag must have the same value on loading, because the two forms store different
        // keys.
        if (bSaveSmallData)
            m->SaveSmallSettings(FileName, Section + std::to_string(n));
        else
            m->SaveSettings(FileName, Section + std::to_string(n));
    }
    // Sections of memos deleted since an earlier save would otherwise come back on loading.
    vcl::TIniFile ini(FileName);
    for (int n = count + 1; ini.SectionExists(Section + std::to_string(n)); ++n)
        ini.EraseSection(Section + std::to_string(n));
}

void TCommentMemoComponent::LoadSettings(const vcl::String& HeightWidthSection, const vcl::String& FileName,
                                         const vcl::String& Section, vcl::TComponent* Owner,
                                         const TCommentMemo* NewObject)
{
    // NewObject is read after this, so it must not be a memo of this collection.
    DeleteAll();
    const int w0 = FScreenWidth, h0 = FScreenHeight;
    {
        const vcl::TIniFile ini(FileName);
        // The saved size is set while the list is empty, so nothing moves yet. Without an entry
        // the current size stands, and the memos keep their stored pixels.
        SetScreenWidth(ini.ReadInteger(HeightWidthSection, "Previous width", w0));
        SetScreenHeight(ini.ReadInteger(HeightWidthSection, "Previous height", h0));
    }
    for (int n = 1;; ++n) {
        TSampleCommentMemo* m = Track(CommentList.Add(Owner));
        m->AssignMemo(NewObject);
        const vcl::String section = Section + std::to_string(n);
        bool found = false;
        if (bSaveSmallData) {
            found = m->LoadSmallSettings(FileName, section);
        } else {
            m->LoadSettings(FileName, section);
            found = m->Caption()->Count() > 0;
        }
        // The number of memos is not stored. A memo is added on trial for each section, and the
        // first section without caption lines ends the loading and takes its trial memo with it.
        if (!found) {
            CommentList.Delete(CommentList.CommentsInList());
            break;
        }
    }
    // Moves the loaded memos to the current surface: saved at width 502 and shown at 1002, pixel
    // 250 becomes 500.
    SetScreenWidth(w0);
    SetScreenHeight(h0);
}

} // namespace display
