// classifier-dump: runs float audio through the core's input stages (the -4 dB prescale, QMF
// analysis, hybrid splitting) and the content classifier, and writes what the classifier sees or
// decides. The trainer reads its output; it is the only source of training features.
//
//   classifier-dump --rate R --channels N --out FILE [--models BLOB] [--outputs] < frames.f32
//
// Input: interleaved float32 frames on standard input. Output, little-endian float32 records:
//   default    one record per decision: the 262 feature-vector slots as the class models read
//              them (halved), then the four first-stage probabilities (codes 1, 2, 5, 6)
//   --outputs  one record per block: bandgain_steer_a, bandgain_steer_b, bandtrack_steer,
//              dynamics_steer, spkvirt_steer, the winning code, the probabilities of codes 1, 2, 5,
//              6 and 4, and 1 when a decision fell in the block (else 0); the steering is that of
//              classifier_process on the whole block, as the core runs it
// --models replaces the stored models with the 15 models of a blob in table order (codes 1, 2, 6,
// 5, 4; rate classes 48000, 44100, 32000 Hz), so that a trainer can evaluate before it commits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/classifier/classifier.h"
#include "analysis/classifier/classifier_parts.h"
#include "core/block_scratch.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "zet_fmxr.h"

using namespace zet;

namespace {

constexpr float prescale_minus_4_db = 0.63062155f;

void usage() {
    std::fprintf(stderr,
                 "usage: classifier-dump --rate R --channels N --out FILE [--models BLOB] [--outputs]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t rate = 0, channels = 0;
    std::string out_path, models_path;
    bool outputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc) {
            rate = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--channels" && i + 1 < argc) {
            channels = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (a == "--models" && i + 1 < argc) {
            models_path = argv[++i];
        } else if (a == "--outputs") {
            outputs = true;
        } else {
            usage();
        }
    }
    if (zet_fmxr_block_length(rate) == 0 || channels < 1 || channels > max_channels || out_path.empty())
        usage();

    std::vector<classifier_model> models;
    if (!models_path.empty()) {
        models.resize(classifier_class_count * 3);
        FILE* m = std::fopen(models_path.c_str(), "rb");
        if (m == nullptr ||
            std::fread(models.data(), sizeof(classifier_model), models.size(), m) != models.size()) {
            std::fprintf(stderr, "classifier-dump: cannot read %s\n", models_path.c_str());
            return 1;
        }
        std::fclose(m);
        // A term beyond the scored input would read past the feature vector or the second stage's
        // input; such a blob is refused rather than scored.
        for (std::size_t i = 0; i < models.size(); ++i) {
            const bool second = classifier_model_codes[i / 3] == 4;
            const std::uint32_t size = second ? classifier_second_input_size : classifier_vector_size;
            if (!classifier_model_reads_within(models[i], size)) {
                std::fprintf(stderr, "classifier-dump: model %zu of %s reads beyond its %u inputs\n", i,
                             models_path.c_str(), size);
                return 1;
            }
        }
    }

    const std::uint32_t block = zet_fmxr_block_length(rate);
    const std::uint32_t qmf_bands = block / block_slots;
    const std::uint32_t module_rate = zet_fmxr_module_rate(rate);

    std::vector<unsigned char> qmf_memory(qmf_analysis_size(max_channels, block_slots, qmf_bands));
    std::vector<unsigned char> hybrid_memory(
        hybrid_analysis_size(max_channels, hybrid_split_qmf_bands, qmf_bands - hybrid_split_qmf_bands, 0));
    qmf_analysis* qmf = qmf_analysis_init(max_channels, block_slots, qmf_bands, qmf_memory.data());
    hybrid_analysis* hybrid = hybrid_analysis_init(
        max_channels, hybrid_split_qmf_bands, qmf_bands - hybrid_split_qmf_bands, 0, hybrid_memory.data());

    std::vector<unsigned char> state_memory(classifier_state_size());
    classifier_state* cls = classifier_init({module_rate, max_channels, 0.7924466f, 1}, state_memory.data());
    classifier_set_enabled(cls, 1);
    if (!models.empty()) {
        const std::uint32_t rc = classifier_rate_class(module_rate);
        for (std::uint32_t i = 0; i < classifier_class_count; ++i)
            cls->core->decision->classes[i].model = &models[i * 3 + rc];
    }

    carver counter(nullptr);
    block_scratch_layout(counter, block, 0, classifier_scratch_size());
    std::vector<unsigned char> scratch(counter.used());
    carver c(scratch.data());
    block_scratch s = block_scratch_layout(c, block, 0, classifier_scratch_size());

    FILE* out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) return 1;
    std::vector<float> frames(static_cast<std::size_t>(block) * channels);
    classifier_scores* scores = &cls->core->scores;
    std::uint32_t slots = 0;
    for (;;) {
        const std::size_t got = std::fread(frames.data(), sizeof(float) * channels, block, stdin);
        if (got < block) break;
        s.samples->channels = channels;
        s.samples->frames = block;
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            for (std::uint32_t i = 0; i < block; ++i)
                s.samples->samples[ch][i] =
                    frames[static_cast<std::size_t>(i) * channels + ch] * prescale_minus_4_db;
        qmf_analysis_process(qmf, s.samples, s.qmf);
        s.hybrid->channels = s.qmf->channels;
        hybrid_analysis_process(hybrid, s.qmf, s.hybrid, s.high, block_slots);

        if (outputs) {
            classifier_result result{};
            classifier_process(cls, *s.hybrid, &result, s.module_scratch);
            slots += block_slots;
            // Decisions fall on slot 81 after enable and then every 80 slots.
            const float decided = slots >= 81 && (slots - 81) % 80 < block_slots ? 1.0f : 0.0f;
            const float record[12] = {
                result.bandgain_steer_a, result.bandgain_steer_b,    result.bandtrack_steer,
                result.dynamics_steer,   result.spkvirt_steer,       static_cast<float>(scores->winner),
                scores->probability[1],  scores->probability[2],     scores->probability[5],
                scores->probability[6],  scores->second_probability, decided};
            std::fwrite(record, sizeof(float), 12, out);
            continue;
        }
        // The block's slots one by one, as classifier_process runs them, to catch each decision.
        auto* bytes = static_cast<unsigned char*>(s.module_scratch);
        bytes += (32 - (reinterpret_cast<std::uintptr_t>(bytes) & 31u)) & 31u;
        auto* work = reinterpret_cast<float*>(bytes);
        std::array<const cplx*, max_channels> rows{};
        for (std::uint32_t slot = 0; slot < block_slots; ++slot) {
            for (std::uint32_t ch = 0; ch < s.hybrid->channels; ++ch) rows[ch] = s.hybrid->planes[ch][slot];
            classifier_core_process(cls->core, classifier_slot_view{s.hybrid->channels, rows.data()}, work);
            if (scores->evaluated == 0) continue;
            std::fwrite(cls->core->features->vector.data(), sizeof(float), classifier_vector_size, out);
            const float p[4] = {scores->probability[1], scores->probability[2], scores->probability[5],
                                scores->probability[6]};
            std::fwrite(p, sizeof(float), 4, out);
        }
    }
    std::fclose(out);
    classifier_close(cls);
    hybrid_analysis_close(hybrid);
    qmf_analysis_close(qmf);
    return 0;
}
