// Turns a picture into rows of a PCX target depth: 24 bits as red, green,
// blue per pixel; 8 and 4 bits with the picture's exact colours when they fit
// and otherwise a grey ramp (grey pictures) or a quantized palette; 1 bit by
// a threshold, or by Floyd-Steinberg error diffusion on request.
#ifndef PCXHOST_DEPTH_CONVERSION_H
#define PCXHOST_DEPTH_CONVERSION_H

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Picture.h"
#include "Quantize.h"

namespace pcxhost {

class DepthConverter {
   public:
    // depth: 1, 4, 8 or 24. The picture must outlive the converter.
    DepthConverter(const Picture& picture, int32_t depth, bool dither);
    // The same for a picture read row by row; summary (may be null) is what
    // summarize found of the rows, else the rows are summarized when the
    // depth needs it. Rows are read again for every row asked for.
    DepthConverter(PictureRows& rows, const PictureSummary* summary, int32_t depth, bool dither);

    int32_t depth() const { return depth_; }
    // The colours of the target palette (2, up to 16 or up to 256 entries;
    // empty at 24 bits). Entries beyond these are black.
    const std::vector<Rgb>& palette() const { return palette_; }
    // True when every pixel keeps its colour.
    bool exact() const { return exact_; }

    // Row y at the target depth, packed with the leftmost pixel in the most
    // significant bits (RowLayout::packedBytes bytes). Error diffusion runs
    // down the picture: rows are cheapest fetched in order.
    void row(int32_t y, uint8_t* out);

   private:
    enum class Mode { Copy24, Lut, ExactRgb, NearestRgb, GreyLevels };

    void setUp(const PictureSummary* summary);

    void sourceRgb(int32_t y, uint8_t* rgb) const;
    uint8_t sourceGrey(const uint8_t* rgb, int32_t x) const;
    void mapRow(int32_t y, uint8_t* indices);
    void setUpGreyLevels(std::vector<uint8_t> levels);

    std::unique_ptr<PictureInMemory> inMemory_;
    PictureRows& rows_;
    const Picture& picture_;  // the shape: no pixels for rows read from a file
    int32_t depth_;
    bool dither_;
    bool exact_ = true;
    bool lumaGrey_ = false;  // grey levels from the luma of colours, not from their red channel
    Mode mode_ = Mode::Copy24;
    std::vector<Rgb> palette_;
    uint8_t lut_[256] = {};
    std::unordered_map<uint32_t, uint8_t> exactRgb_;
    std::unique_ptr<NearestColor> nearest_;
    std::vector<uint8_t> levels_;  // GreyLevels: the grey of each palette index, ascending
    uint8_t greyIndex_[256] = {};  // GreyLevels: the nearest level's index of each grey

    int32_t nextRow_ = 0;  // the row the diffusion state belongs to
    std::vector<int32_t> errorThis_, errorNext_;
    std::vector<uint8_t> rgbRow_, indexRow_;
};

// The depth a picture is saved at when none is asked for: 1 for black and
// white, 4 for up to 16 colours of a picture that came with 4 bits or fewer,
// 8 for up to 256 colours, else 24.
int32_t naturalDepth(const Picture& picture);
int32_t naturalDepth(const Picture& shape, const PictureSummary& summary);

}  // namespace pcxhost

#endif  // PCXHOST_DEPTH_CONVERSION_H
