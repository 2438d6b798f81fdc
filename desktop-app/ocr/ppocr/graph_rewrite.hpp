#pragma once

#include <optional>
#include <string>

namespace tolvaro::ocr::ppocr {

// What fuse_elementwise_chains changed.
struct RewriteCounts {
    int conv_output_affines = 0;  // scale/shift after a convolution folded into its weights and bias
    // scale/shift before a convolution: folded into an unpadded 1x1 one, else
    // made a per-channel 1x1 convolution
    int conv_input_affines = 0;
    int hard_swishes = 0;         // x * clip(x + 3, 0, 6) / 6 as x * HardSigmoid(x)
    int identities = 0;           // multiplications by one removed
    // 2x2 stride-2 transposed convolutions, with their bias and batch norm,
    // as a 1x1 convolution into channels that DepthToSpace lays out
    int upsampling_convolutions = 0;
    int activations_moved = 0;     // element-wise activations moved ahead of a DepthToSpace
    int upsamplings_merged = 0;    // two DepthToSpace steps with a 1x1 convolution between made one
    int residual_channel_weights = 0;  // x + x * s, s per channel, as x * (1 + s)

    int total() const {
        return conv_output_affines + conv_input_affines + hard_swishes + identities + upsampling_convolutions +
               activations_moved + upsamplings_merged + residual_channel_weights;
    }
};

// The exported PP-OCR models spell their activations and learnable affine
// blocks as chains of small element-wise operations that ONNX Runtime neither
// fuses nor spreads over threads; they take about half the time of a run.
// This rewrites a serialised ONNX model so that the same function is computed
// (up to float rounding) with far fewer of them, and keeps the opset, so every
// other operation means what it meant. Anything it does not recognise is left
// as it is. nullopt when the bytes are not an ONNX model.
std::optional<std::string> fuse_elementwise_chains(const std::string& model_bytes, RewriteCounts* counts = nullptr);

}  // namespace tolvaro::ocr::ppocr
