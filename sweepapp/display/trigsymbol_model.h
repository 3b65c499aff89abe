// Level, hysteresis and rows of the trigger symbol beside a plot, its mouse
// and wheel protocol and its figure. TTrigSymbol wraps one in a control; the
// model itself needs no window, so its arithmetic can be checked directly.
#pragma once

#include <functional>
#include <string>

#include "global.h"
#include "painter.h"

namespace display {

enum TAdjustingType { adjNone, adjLevel, adjHysteresis, adjWindowHigh, adjWindowAll, adjWindowLow };

class TrigSymbolModel {
public:
    TrigSymbolModel();

    // Hooks towards the control.
    std::function<void(TrigSymbolModel&)> onChange;
    std::function<void()> onRepaint;             // paint the figure (now or soon)
    std::function<void(Pointer)> onScreenCursor; // hide / show the pointer during a drag
    std::function<void(bool)> onDragPopup;       // true: set the popup menu aside; false: restore

    // Published.
    TTrigKind Kind() const { return kind_; }
    void SetKind(TTrigKind k);
    Colour clFrontColor() const { return front_; }
    void SetclFrontColor(Colour c);
    Colour clBackColor() const { return back_; }
    void SetclBackColor(Colour c);
    double rLevel() const { return level_; }
    void SetrLevel(double v);
    double rHysteresis() const { return hyst_; }
    void SetrHysteresis(double v);
    const std::string& HintLevel() const { return hintLevel_; }
    void SetHintLevel(const std::string& s);
    const std::string& HintHyst() const { return hintHyst_; }
    void SetHintHyst(const std::string& s);
    int wResolution() const { return resolution_; }
    void SetwResolution(int bits);
    bool bHoldRePaint() const { return hold_; }
    void SetbHoldRePaint(bool b) { hold_ = b; }

    // Public.
    double rSensitivity() const { return sens_; }
    void SetrSensitivity(double v);
    void SetrOffset(double v);
    void SetrGain(double v);
    void SetitInvert(TInvertType t);
    void SetbAutoLevel(bool b);
    int nLevel() const { return nLevel_; }
    int nHysteresis() const { return nHyst_; }
    int wTrigResolution() const { return trigRes_; }
    int nSymbolTop = 0;
    int nSymbolBottom = 0;
    int nHWLimitTop() const { return hwTop_; }
    int nHWLimitBottom() const { return hwBottom_; }
    void StopUpdating() { updatingEnabled_ = false; }
    void UpdateSettings();

    // State the control shows.
    const std::string& Hint() const { return hint_; }
    Pointer Cursor() const { return cursor_; }
    TAdjustingType Adjusting() const { return adjusting_; }
    bool FullErasePending() const { return fullErase_; }

    // Size of the control (WM_SIZE and "WM_TRIGGERRESIZE" both end here).
    void Resize(int width, int height);
    int Width() const { return width_; }
    int Height() const { return height_; }

    // Scale rule.
    int RowOfLevel(double level) const;
    double LevelOfRow(int row) const;
    int BandRows(double hyst) const;
    double HysteresisOfBand(int top, int bottom) const;
    // Edge figure drawn with the level line on top.
    bool Upward() const;

    // Drawing: the whole figure step, on any painter.
    void Draw(FigurePainter& p);

    // Mouse (client coordinates). DragStep returns the screen row to put the
    // pointer on when it came too close to a screen edge, or -1.
    void MouseDown(bool left, int y);
    // Hover with the button up: chooses what a press would grab.
    void MouseMove(int y);
    bool LeftPressed() const { return leftPressed_; }
    // A move with the left button held after a press.
    int DragStep(int y, int screenY, int screenHeight);
    // Returns the client point to put the pointer on (x = -1: leave it).
    struct Point {
        int x, y;
    };
    Point MouseUp(bool left, int y);
    void DblClick();
    void Wheel(int delta, bool shift);

    void CalcSymbolPositions();

private:
    void RecountLevel();
    void DoChange();
    void Changed();
    void Repaint()
    {
        if (!hold_ && onRepaint)
            onRepaint();
    }
    void DrawEdge(FigurePainter& p, int t, int b, Colour c, int which);
    void DrawLetterA(FigurePainter& p, int apex, Colour c);
    bool WindowKind() const { return kind_ == tkInWindow || kind_ == tkOutWindow; }
    bool VideoKind() const { return kind_ == tkTVLine || kind_ == tkTVFieldOdd || kind_ == tkTVFieldEven; }

    TTrigKind kind_ = tkRising;
    Colour front_ = 0xFFFFFF;
    Colour back_ = 0;
    double level_ = 0.0;
    double hyst_ = 0.0;
    std::string hintLevel_, hintHyst_, hint_;
    int resolution_ = 0;
    int trigRes_ = 0;
    bool hold_ = false;
    double sens_ = 0.0;
    double offset_ = 0.0;
    double gain_ = 0.0;
    TInvertType invert_ = itInvertOff;
    bool autoLevel_ = false;
    int nLevel_ = 0;
    int nHyst_ = 0;
    int hwTop_ = 0, hwBottom_ = 0;
    int oldTop_ = 0, oldBottom_ = 0;
    int width_ = 8, height_ = 0;

    bool fullErase_ = true;
    bool settingChanged_ = false;
    bool updatingEnabled_ = false;
    bool leftPressed_ = false;
    bool dblClicked_ = false;
    int ySave_ = 0;
    int clickPos_ = 0;
    TAdjustingType adjusting_ = adjNone;
    Pointer cursor_ = Pointer::Default;
};

} // namespace display
