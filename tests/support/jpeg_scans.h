#pragma once

// JPEGs made to a scan count, and the same bytes with something slipped
// between two segments: what a sender can shape without the image changing.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::testing {

// A grey shade of `width` x `height` in exactly `scans` scans (1 to 694):
// one is a baseline file; more are progressive, the DC scan and the AC
// coefficients in bands, each band then refined a bit at a time.
inline std::string ScannedJpeg(int width, int height, int scans) {
  std::vector<jpeg_scan_info> script;
  if (scans > 1) {
    script.push_back({1, {0}, 0, 0, 0, 0});
    const int ac = scans - 1;
    if (ac <= 63) {
      for (int i = 0, first = 1; i < ac; ++i) {
        const int last = 1 + (i + 1) * 63 / ac - 1;
        script.push_back({1, {0}, first, last, 0, 0});
        first = last + 1;
      }
    } else {
      // Every coefficient its own band; the rest as refinements, at most
      // ten a band (libjpeg's bound for 8-bit samples).
      int extra = std::min(ac - 63, 630);
      for (int band = 1; band <= 63; ++band) {
        const int bits = extra / (64 - band);
        extra -= bits;
        script.push_back({1, {0}, band, band, 0, bits});
        for (int a = bits; a > 0; --a)
          script.push_back({1, {0}, band, band, a, a - 1});
      }
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (!script.empty()) {
    c.scan_info = script.data();
    c.num_scans = int(script.size());
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width));
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < width; ++x)
      row[size_t(x)] = uint8_t((x + int(c.next_scanline)) * 255 / std::max(1, width + height));
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A colour picture as common writers make it (4:2:0), baseline or in
// libjpeg's usual progression of ten scans, Huffman- or arithmetic-coded;
// smooth, or with `grain` levels of noise, which takes more bytes.
inline std::string CodedJpeg(int width, int height, bool progressive, bool arithmetic, int grain = 0) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive)
    jpeg_simple_progression(&c);
  c.arith_code = arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      const uint32_t noise = grain > 0 ? (uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u) % uint32_t(grain) : 0;
      row[size_t(x) * 3] = uint8_t(x * 255 / std::max(1, width) + noise);
      row[size_t(x) * 3 + 1] = uint8_t(y * 255 / std::max(1, height) - noise);
      row[size_t(x) * 3 + 2] = uint8_t(((x ^ y) & 0x3F) + noise);
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A 4:4:4 colour JPEG written as coefficients, every AC coefficient
// +-`value`, in the scans of `script` (empty: one sequential scan), over
// quantisation tables of all ones when `unitTables`.
inline std::string CoefficientJpeg(int width, int height, int value, bool arithmetic,
                                   const std::vector<jpeg_scan_info>& script, bool unitTables) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  for (int i = 0; i < 3; ++i)
    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  for (JQUANT_TBL* table : c.quant_tbl_ptrs) {
    if (table && unitTables)
      std::fill(std::begin(table->quantval), std::end(table->quantval), UINT16(1));
  }
  c.arith_code = arithmetic ? TRUE : FALSE;
  c.optimize_coding = arithmetic ? FALSE : TRUE;
  if (!script.empty()) {
    c.scan_info = script.data();
    c.num_scans = int(script.size());
  }
  const JDIMENSION across = JDIMENSION((width + 7) / 8), down = JDIMENSION((height + 7) / 8);
  jvirt_barray_ptr arrays[3];
  for (auto& array : arrays)
    array = c.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE, across, down, 1);
  jpeg_write_coefficients(&c, arrays);
  for (jvirt_barray_ptr array : arrays) {
    for (JDIMENSION y = 0; y < down; ++y) {
      JBLOCKARRAY row = c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c), array, y, 1, TRUE);
      for (JDIMENSION x = 0; x < across; ++x) {
        for (int k = 1; k < DCTSIZE2; ++k)
          row[0][x][k] = JCOEF((x + y + JDIMENSION(k)) % 2 ? value : -value);
      }
    }
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Every AC coefficient +-1024, sent as a DC scan, then per component an AC
// scan at Al = 10 and ten refinement scans (34 scans), each refinement
// reading a correction bit for all 63 coefficients of every block.
// Arithmetic-coded, its all-zero bits take a few bytes; libjpeg writes and
// reads it without a warning.
inline std::string RefinedJpeg(int width, int height, bool arithmetic) {
  std::vector<jpeg_scan_info> script;
  script.push_back({3, {0, 1, 2}, 0, 0, 0, 0});
  for (int c = 0; c < 3; ++c) {
    script.push_back({1, {c}, 1, 63, 0, 10});
    for (int a = 10; a > 0; --a)
      script.push_back({1, {c}, 1, 63, a, a - 1});
  }
  return CoefficientJpeg(width, height, 1024, arithmetic, script, false);
}

// One sequential scan over tables of all ones: the layout, and so the cost,
// of any such file. At +-16385 libjpeg's arithmetic decoder makes about 33
// binary decisions a coefficient, at +-1 a few, in about as many bytes (the
// signs).
inline std::string ValuedJpeg(int width, int height, int value, bool arithmetic) {
  return CoefficientJpeg(width, height, value, arithmetic, {}, true);
}

// `bytes` put right after the first segment with `marker` (a header
// segment, before the first scan), as a careless or crafty writer leaves
// them.
inline std::string AfterSegment(std::string jpeg, uint8_t marker, const std::string& bytes) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF) {
    const size_t length = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
    if (uint8_t(jpeg[at + 1]) == marker)
      return jpeg.insert(at + 2 + length, bytes);
    at += 2 + length;
  }
  return jpeg;
}

}  // namespace corvane::testing
