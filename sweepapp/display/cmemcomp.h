// The memos of one display, kept bound to the plot: the collection knows the horizontal
// (samples to pixels) and vertical (volts to pixels) scaling, moves every memo when either
// changes so that it keeps pointing at the same sample and voltage, and saves the memos to
// an INI file and loads them back.
#pragma once

#include <vector>

#include "commemo.h"

namespace display {

// Sample memos addressed by 1-based indices; index 1 is painted first. The list frees its
// memos, and forgets one that its owner frees first.
class TCommentMemoList {
public:
    TCommentMemoList() = default;
    ~TCommentMemoList();
    TCommentMemoList(const TCommentMemoList&) = delete;
    TCommentMemoList& operator=(const TCommentMemoList&) = delete;

    int CommentsInList() const { return static_cast<int>(items_.size()); }
    TSampleCommentMemo* Add(vcl::TComponent* AOwner);
    void Delete(int wIndex);                   // ignored outside 1..count
    TSampleCommentMemo* Get(int wIndex) const; // nullptr outside 1..count
    // Drops a memo that is being freed elsewhere, without freeing it.
    void Forget(const vcl::TComponent* memo);

private:
    std::vector<TSampleCommentMemo*> items_;
};

class TCommentMemoComponent : public vcl::TComponent {
public:
    explicit TCommentMemoComponent(vcl::TComponent* AOwner);
    ~TCommentMemoComponent() override;

    // Scaling; the values at creation mark "not yet set".
    int HorizontalOffset() const { return FHorOffset; }
    void SetHorizontalOffset(int v);
    double HorizontalGain() const { return FHorGain; }
    void SetHorizontalGain(double v);
    double VerticalOffset() const { return FVertOffset; }
    void SetVerticalOffset(double v);
    double VerticalGain() const { return FVertGain; }
    void SetVerticalGain(double v);
    int TotalSamples() const { return FTotSamples; }
    void SetTotalSamples(int v);
    double Sensitivity() const { return FSens; }
    void SetSensitivity(double v);
    int ScreenHeight() const { return FScreenHeight; }
    void SetScreenHeight(int v);
    int ScreenWidth() const { return FScreenWidth; }
    void SetScreenWidth(int v);

    int NumberOfElementsInList() const { return CommentList.CommentsInList(); }
    bool bSaveSmallData = true;

    TSampleCommentMemo* Add(vcl::TComponent* AOwner);
    void Delete(int wIndex) { CommentList.Delete(wIndex); }
    TSampleCommentMemo* Get(int wIndex) const { return CommentList.Get(wIndex); }
    void DeleteAll();

    // Writes the surface size and one section per memo (Section + number); sections of an
    // earlier, longer save are erased so that deleted memos stay deleted.
    void SaveSettings(const vcl::String& HeightWidthSection, const vcl::String& FileName,
                      const vcl::String& Section) const;
    // Replaces the memos by those of the file, each first a copy of NewObject, and rescales
    // them from the saved surface size to the current one.
    void LoadSettings(const vcl::String& HeightWidthSection, const vcl::String& FileName,
                      const vcl::String& Section, vcl::TComponent* Owner, const TCommentMemo* NewObject);

    void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

protected:
    TCommentMemoList CommentList;

private:
    TSampleCommentMemo* Track(TSampleCommentMemo* memo);
    void RescaleHorizontal();
    void RescaleVertical();

    int FHorOffset = -1;
    double FHorGain = -1;
    double FVertOffset = -100000000.0;
    double FVertGain = -1;
    int FTotSamples = -1;
    double FSens = -1;
    int FScreenHeight = -1;
    int FScreenWidth = -1;
    int lPrevHorOffset = 0;
    double rPrevHorGain = 0;
    double rPrevVertOffset = 0;
    double rPrevVertGain = 0;
    int lPrevTotSamples = 0;
    double rPrevSens = 0;
    int nPrevScreenHeight = 0;
    int nPrevScreenWidth = 0;
};

} // namespace display
