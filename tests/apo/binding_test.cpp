// The parameter binding: every FX parameter key reaches its setter, in order, with its value; bad
// values and malformed blobs are skipped; the virtualizer key maps to the channel mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "apo/apo.h"
#include "apo/parameters.h"
#include "engine/engine.h"
#include "recording_setters.h"

namespace {

using zet::test::recording_setters;
using zet::test::setter_log;
using calls = std::vector<std::string>;

struct binding : ::testing::Test {
    CComPtr<engine::PropertyStore> store = engine::PropertyStore::Create();
    std::atomic<UINT32> endpoint_type{Speakers};
    int dummy = 0;

    ParameterTarget target(UINT32 channels = 2) {
        return {store, reinterpret_cast<zet_fmxr_instance*>(&dummy), &recording_setters(), channels,
                &endpoint_type};
    }
    calls apply_key(DWORD id, UINT32 channels = 2) {
        setter_log::take();
        const PROPERTYKEY key = FxParameterKey(id);
        ApplyEndpointParameters(target(channels), &key);
        return setter_log::take();
    }
    calls apply_all(bool* virtualizer = nullptr) {
        setter_log::take();
        const bool applied = ApplyEndpointParameters(target(), nullptr);
        if (virtualizer != nullptr) *virtualizer = applied;
        return setter_log::take();
    }
};

// Setter names by id, as the control application's documentation pairs them.
const std::map<DWORD, std::string> kIntegerSetters = {
    {0, "chain_gain"},
    {1, "chain_boost"},
    {2, "leveller_boost"},
    {3, "pre_gain"},
    {4, "post_gain"},
    {5, "analysis_gain_offset"},
    {6, "reference_level_b"},
    {7, "reference_level_a"},
    {8, "gain_compensation_enable"},
    {9, "band_emphasis_enable"},
    {10, "leveller_enable"},
    {11, "leveller_amount"},
    {12, "band_emphasis_amount"},
    {14, "low_shelf_enable"},
    {15, "low_shelf_gain"},
    {16, "low_shelf_frequency"},
    {17, "low_shelf_width"},
    {19, "channel_eq_enable"},
    {20, "eq_enable"},
    {23, "regulator_enable"},
    {24, "regulator_alt_mode"},
    {25, "regulator_level_a"},
    {26, "regulator_amount"},
    {27, "regulator_level_b"},
    {28, "hpvirt_gain"},
    {29, "spkvirt_coeff_set"},
    {30, "spkvirt_frequency"},
    {31, "bandgain_steer_b_enable"},
    {32, "bandgain_steer_a_enable"},
    {33, "bandtrack_steer_enable"},
    {35, "upmix_enable"},
    {36, "lowboost_amount"},
    {37, "bandtrack_amount"},
    {38, "bandtrack_mode"},
    {39, "bandtrack_enable"},
    {41, "vbass_mode"},
    {43, "vbass_gain"},
    {44, "vbass_exponent"},
};

// A well-formed value for every key and the calls it must give.
void store_every_key(engine::PropertyStore& store) {
    for (const auto& [id, name] : kIntegerSetters)
        store.SetInt(FxParameterKey(id), static_cast<INT32>(100 + id));
    store.SetInt(FxParameterKey(34), 1);
    store.SetUInt(FxParameterKey(47), 1);
    store.SetBlob(FxParameterKey(18), {2, 2, 100, 1000, 2,  1, 2,  2,  3, 4,  2,  5, 6,  2,
                                       7, 8, 2,   9,    10, 2, 11, 12, 2, 13, 14, 2, 15, 16});
    store.SetBlob(FxParameterKey(21), {2, 2, 100, 1000, 2, 96, 0});
    store.SetBlob(FxParameterKey(13), {1, 1, 500, 1, static_cast<UINT32>(-16)});
    store.SetBlob(FxParameterKey(22), {1, 1, 1000, 1, static_cast<UINT32>(-100), 1, 0, 1, 1});
    store.SetBlob(FxParameterKey(42), {40, 150});
    store.SetBlob(FxParameterKey(46), {100, 300});
    store.SetBlob(FxParameterKey(45),
                  {3, 3, static_cast<UINT32>(-10), static_cast<UINT32>(-20), static_cast<UINT32>(-30)});
}

std::map<DWORD, calls> expected_calls() {
    std::map<DWORD, calls> expected;
    for (const auto& [id, name] : kIntegerSetters)
        expected[id] = {name + "(" + std::to_string(100 + id) + ")"};
    expected[34] = {"dynamics_steer_enable(1)", "spkvirt_steer_enable(1)"};
    expected[47] = {"channel_mode(7)"};  // speakers, two channels, virtualizer on
    expected[18] = {"channel_eq_curves(2,100:1000,1:2,3:4,5:6,7:8,9:10,11:12,13:14,15:16)"};
    expected[21] = {"eq_curve(2,100:1000,96:0)"};
    expected[13] = {"bandgain_curve(1,500,-16)"};
    expected[22] = {"regulator_thresholds(1,1000,-100,0,1)"};
    expected[42] = {"vbass_low_range(40,150)"};
    expected[46] = {"vbass_high_range(100,300)"};
    expected[45] = {"vbass_gains(3,-10:-20:-30)"};
    return expected;
}

TEST_F(binding, every_key_reaches_its_setter_with_its_value) {
    store_every_key(*store);
    const auto expected = expected_calls();
    ASSERT_EQ(expected.size(), 47u);
    ASSERT_EQ(FxParameters().size(), 47u);
    for (const auto& [id, want] : expected) EXPECT_EQ(apply_key(id), want) << "id " << id;
    // Id 40 is no parameter; a key of another family applies nothing.
    EXPECT_TRUE(apply_key(40).empty());
    setter_log::take();
    const PROPERTYKEY foreign = {PKEY_AudioEndpoint_GUID.fmtid, 0};
    EXPECT_FALSE(ApplyEndpointParameters(target(), &foreign));
    EXPECT_TRUE(setter_log::take().empty());
}

TEST_F(binding, all_keys_apply_in_the_fixed_order) {
    store_every_key(*store);
    const DWORD order[] = {19, 18, 14, 15, 17, 16, 1,  39, 38, 37, 20, 21, 9,  12, 13, 33,
                           32, 31, 34, 47, 4,  3,  23, 24, 27, 25, 26, 22, 35, 36, 0,  41,
                           46, 43, 44, 42, 45, 28, 29, 30, 2,  10, 11, 7,  6,  8,  5};
    calls want;
    const auto expected = expected_calls();
    for (DWORD id : order) {
        const calls& c = expected.at(id);
        want.insert(want.end(), c.begin(), c.end());
    }
    bool virtualizer = false;
    EXPECT_EQ(apply_all(&virtualizer), want);
    EXPECT_TRUE(virtualizer);
}

TEST_F(binding, values_of_the_wrong_type_or_read_are_skipped) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = -1;
    store->SetValue(FxParameterKey(0), v);
    v.vt = VT_UI8;
    const std::uint64_t five = 5;
    std::memcpy(&v.uhVal, &five, sizeof five);  // a plain integer on Linux, a union on Windows
    store->SetValue(FxParameterKey(1), v);
    store->SetInt(FxParameterKey(2), 7);
    store->SetReadResult(FxParameterKey(2), S_FALSE);  // a success code that is not S_OK
    store->SetReadResult(FxParameterKey(3), E_FAIL);
    store->SetUInt(FxParameterKey(4), 0xFFFFFFF0u);  // VT_UI4 passes as a 32-bit value
    store->SetInt(FxParameterKey(21), 5);            // an integer where a blob belongs
    bool virtualizer = true;
    EXPECT_EQ(apply_all(&virtualizer), calls{"post_gain(-16)"});
    EXPECT_FALSE(virtualizer);  // no virtualizer key
}

TEST_F(binding, malformed_blobs_are_skipped_whole) {
    struct blob_case {
        DWORD id;
        std::vector<UINT32> words;
        const char* why;
    };
    const blob_case cases[] = {
        {21, {3, 3, 100, 200, 300, 2, 1, 2}, "second array shorter than the count"},
        {21, {2, 2, 100, 200}, "second array missing"},
        {21, {2, 0xFFFFFFFFu, 100, 200}, "a length word beyond the blob"},
        {21, {2, 0x40000001u, 100, 200, 2, 1, 2}, "a length whose bytes wrap 32 bits"},
        {13, {}, "empty blob"},
        {22, {1, 1, 1000, 1, 5, 1, 6}, "threshold arrays missing"},
        {18, {2, 2, 100, 1000, 2, 1, 2, 1, 3}, "a channel array shorter than the count"},
        {42, {40}, "pair with one word"},
        {45, {3, 2, 1, 2}, "fewer values than the count"},
    };
    for (const blob_case& c : cases) {
        store->SetBlob(FxParameterKey(c.id), c.words);
        EXPECT_TRUE(apply_key(c.id).empty()) << c.why;
    }
    // A channel without an array is passed as null, and the rest still applies.
    store->SetBlob(FxParameterKey(18), {1, 1, 100, 1, 5, 0, 0, 0, 0, 0, 0, 1, 6});
    EXPECT_EQ(apply_key(18), calls{"channel_eq_curves(1,100,5,null,null,null,null,null,null,6)"});
}

TEST_F(binding, virtualizer_key_follows_endpoint_type_and_override) {
    // Not applied without its key.
    EXPECT_TRUE(apply_key(47).empty());

    store->SetUInt(FxParameterKey(47), 1);
    endpoint_type = Headset;
    EXPECT_EQ(apply_key(47), calls{"channel_mode(6)"});
    endpoint_type = Handset;
    EXPECT_EQ(apply_key(47), calls{"channel_mode(7)"});

    // A change of the override alone sets the mode again; out-of-range overrides are ignored.
    store->SetInt(PKEY_EndpointTypeOverride, Headphones);
    setter_log::take();
    ApplyEndpointParameters(target(), &PKEY_EndpointTypeOverride);
    EXPECT_EQ(setter_log::take(), calls{"channel_mode(6)"});
    EXPECT_EQ(endpoint_type.load(), static_cast<UINT32>(Headphones));
    store->SetUInt(PKEY_EndpointTypeOverride, 11);
    ApplyEndpointParameters(target(), &PKEY_EndpointTypeOverride);
    EXPECT_EQ(endpoint_type.load(), static_cast<UINT32>(Headphones));

    // A one-channel endpoint never gets more than one output.
    EXPECT_EQ(apply_key(47, 1), calls{"channel_mode(0)"});
}

TEST(channel_mode, virtualizer_mode_for_each_endpoint) {
    struct mode_case {
        int on;
        UINT32 channels;
        UINT32 type;
        int32_t mode;
    };
    const mode_case cases[] = {
        {1, 6, 3, 6},  {1, 6, 6, 3},  {0, 8, 5, 1}, {0, 8, 6, 5}, {1, 7, 3, 1}, {1, 7, 1, 1},
        {0, 4, 3, 11}, {0, 4, 1, 11}, {5, 2, 1, 7}, {1, 2, 5, 6}, {1, 3, 1, 8}, {1, 4, 1, 9},
        {1, 5, 1, 10}, {0, 5, 5, 11}, {0, 2, 1, 1}, {0, 6, 3, 1}, {0, 6, 1, 3}, {1, 8, 1, 5},
        {1, 0, 1, 1},  {0, 9, 1, 1},  {1, 1, 3, 0}, {1, 1, 1, 0}, {0, 1, 1, 0}, {-1, 2, 1, 7},
    };
    for (const mode_case& c : cases) {
        EXPECT_EQ(CProcessingCoreWrapper::VirtualizerModeFor(c.on, c.channels, c.type), c.mode)
            << "on " << c.on << " channels " << c.channels << " type " << c.type;
    }
}

TEST(effects_gate, needs_on_key_and_no_disable) {
    struct gate_case {
        int disable;  // -1: absent
        int on;       // -1: absent
        bool as_i4;
        bool enabled;
    };
    const gate_case cases[] = {
        {-1, 1, false, true},  {0, 1, false, true},    {1, 1, false, false},
        {-1, 0, false, false}, {-1, -1, false, false}, {-1, 1, true, false},
    };
    for (const gate_case& c : cases) {
        CComPtr<engine::PropertyStore> fx = engine::PropertyStore::Create();
        if (c.disable >= 0) fx->SetUInt(PKEY_AudioEndpoint_Disable_SysFx, static_cast<UINT32>(c.disable));
        if (c.on >= 0) {
            if (c.as_i4)
                fx->SetInt(PKEY_FxOnOff, c.on);
            else
                fx->SetUInt(PKEY_FxOnOff, static_cast<UINT32>(c.on));
        }
        EXPECT_EQ(IsFxEnabled(fx, PKEY_FxOnOff), c.enabled) << c.disable << " " << c.on << " " << c.as_i4;
    }
    CComPtr<engine::PropertyStore> failing = engine::PropertyStore::Create();
    failing->SetUInt(PKEY_FxOnOff, 1);
    failing->SetReadResult(PKEY_AudioEndpoint_Disable_SysFx, E_FAIL);
    EXPECT_FALSE(IsFxEnabled(failing, PKEY_FxOnOff));
}

TEST(blob_cursor, reads_stop_at_the_end) {
    const UINT32 words[] = {7, 2, 10, 20};
    BlobCursor cursor{reinterpret_cast<const BYTE*>(words), sizeof words};
    EXPECT_EQ(ReadBlobWord(cursor), 7u);
    UINT32 length = 0;
    const UINT32* array = ReadBlobCountedArray(cursor, &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(array[1], 20u);
    EXPECT_TRUE(cursor.ok);
    EXPECT_EQ(ReadBlobWord(cursor), 0u);
    EXPECT_FALSE(cursor.ok);
    BlobCursor odd{reinterpret_cast<const BYTE*>(words), 6};
    ReadBlobWord(odd);
    ReadBlobWord(odd);
    EXPECT_FALSE(odd.ok);
}

}  // namespace
