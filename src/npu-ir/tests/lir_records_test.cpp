// The records of the low-level IR read from their stored form: each case gives the value's
// rendering, or the read error's text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/lir/lir_graph.h"
#include "npu-ir/lir/memory_records.h"
#include "npu-ir/lir/resource_instruction.h"
#include "npu-ir/lir/task_records.h"
#include "npu-ir/tu_commands/aligned_num.h"
#include "read_outcome.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::outcome;

// A row gives a read function, the JSON text and the rendering or error text expected from it.
// Limits are tested on both sides: 4294967295 is the largest number a 32-bit inner holds, so
// 4294967296 and -1 are out of bounds. A null end reads as None, while an absent end is a missing
// field, so the two are not interchangeable. A failure inside a record is wrapped in "field
// errors" under the field's name; a failure of the value itself, such as a bare 7 for SpmAddress,
// has no wrapper.
TEST(LirMemoryRecords, ReadAndRender) {
  // An area entry of [3, 0] has both parts and still fails with the same text as [3], because its
  // second part is not an array of two. The error names the field areas, but not the position of
  // the entry or the part that failed.
  check_reads({
      {outcome<PhysicalPageNumber>, "7", "PhysicalPageNumber(7)"},
      {outcome<Lifetime>, R"({"begin": 0, "end": 12})", "Lifetime { begin: 0, end: 12 }"},
      {outcome<AddressInterval>, "[0, 4095]", "AddressInterval(Interval { lb: 0, ub: 4095 })"},
      {outcome<AddressInterval>, "[0]", "error: invalid value (an array of length 2 expected)"},
      {outcome<PhysicalArea>, R"({"areas": [[7, [0, 4095]]], "page_size": 4096})",
       "PhysicalArea { areas: [(PhysicalPageNumber(7), AddressInterval(Interval { lb: 0, ub: 4095 }))], "
       "page_size: 4096 }"},
      // Elements after the pair are ignored; a pair needs both parts, each of two elements.
      {outcome<PhysicalArea>, R"({"areas": [[3, [0, 10, 5], 99]], "page_size": 1})",
       "PhysicalArea { areas: [(PhysicalPageNumber(3), AddressInterval(Interval { lb: 0, ub: 10 }))], "
       "page_size: 1 }"},
      {outcome<PhysicalArea>, R"({"areas": [[3]], "page_size": 1})",
       "error: field errors (areas: invalid value (an array of length 2 expected))"},
      {outcome<PhysicalArea>, R"({"areas": [[3, 0]], "page_size": 1})",
       "error: field errors (areas: invalid value (an array of length 2 expected))"},
      {outcome<TensorAlloc>,
       R"({"tensor_index": 3, "size": 4096, "begin": 0, "end": 4096, "area": {"areas": [], "page_size": 4096}})",
       "TensorAlloc { tensor_index: TensorIndex(3), size: 4096, begin: 0, end: Some(4096), area: PhysicalArea { "
       "areas: [], page_size: 4096 } }"},
      {outcome<TensorAlloc>,
       R"({"tensor_index": 3, "size": 1, "begin": 0, "end": null, "area": {"areas": [], "page_size": 1}})",
       "TensorAlloc { tensor_index: TensorIndex(3), size: 1, begin: 0, end: None, area: PhysicalArea { areas: [], "
       "page_size: 1 } }"},
      {outcome<TensorAlloc>, R"({"tensor_index": 3, "size": 1, "begin": 0, "area": {"areas": [], "page_size": 1}})",
       "error: field errors (end: missing field)"},
      {outcome<DebugInfo>, R"({"node_indices": [4, 2]})", "DebugInfo { node_indices: [4, 2] }"},
      {outcome<DebugInfo>, R"({"node_indices": {}})",
       "error: field errors (node_indices: invalid value (array "
       "expected))"},
      {outcome<SramAddress>, R"({"inner": 4294967295})", "SramAddress { inner: 4294967295 }"},
      {outcome<SramAddress>, R"({"inner": 4294967296})", "error: field errors (inner: value is out of bounds)"},
      {outcome<AlignedNum<uint32_t>>, R"({"inner": 4294967296})",
       "error: field errors (inner: value is out of bounds)"},
      {outcome<SpmAddress>, R"({"inner": -1})", "error: field errors (inner: value is out of bounds)"},
      {outcome<SpmAddress>, "7", "error: invalid value (object expected)"},
      {outcome<AddressTable<TrfHalf>>, R"({"address_map": {"2": "Full"}})",
       "AddressTable { address_map: {TensorIndex(2): Full} }"},
      {outcome<AddressTable<TrfHalf>>, R"({"address_map": {"2": "Half"}})",
       "error: field errors (address_map: unknown enum variant)"},
      {outcome<AddressTable<uint64_t>>, R"({"address_map": []})",
       "error: field errors (address_map: invalid value (map expected))"},
      {outcome<AddressTable<uint64_t>>, R"({"address_map": {"-1": 0}})",
       "error: field errors (address_map: invalid value (key expected))"},
      {outcome<AddressMap>,
       R"({"sram": {"address_map": {}}, "trf": {"address_map": {}}, "vrf": {"address_map": {}},
           "spm": {"address_map": {"+07": {"inner": 64}}}})",
       "AddressMap { sram: AddressTable { address_map: {} }, trf: AddressTable { address_map: {} }, vrf: "
       "AddressTable { address_map: {} }, spm: AddressTable { address_map: {TensorIndex(7): SpmAddress { inner: 64 "
       "}} } }"},
  });
}

// JSON member names are strings, so a table keyed by tensor index has to parse them as numbers. A
// leading plus sign, leading zeros and "-0" are accepted. A negative number, a fraction, an
// exponent, a leading blank, a word and the empty name are refused. Different spellings can meet
// in one key: "3" and "+3" both give index 3, and the later value, 20, replaces 10 without an
// error.
TEST(LirTables, MemberNamesAreTensorIndices) {
  // Doubled braces are fmt's escape for one literal brace, so the innermost {} is the only place
  // filled in: dram("") gives {"address_map": {}}.
  const auto dram = [](std::string_view members) { return fmt::format(R"({{"address_map": {{{}}}}})", members); };
  // Uses the same escapes as above, for the expected rendering: entry("TensorIndex(7): 1") gives
  // AddressTable { address_map: {TensorIndex(7): 1} }.
  const auto entry = [](std::string_view entries) {
    return fmt::format("AddressTable {{ address_map: {{{}}} }}", entries);
  };
  // The message names the field holding the table and not the offending key, so a single text
  // serves for all the refused spellings.
  const std::string bad_key = "error: field errors (address_map: invalid value (key expected))";
  check_reads({
      {outcome<AddressTable<uint64_t>>, dram(""), entry("")},
      {outcome<AddressTable<uint64_t>>, dram(R"("007": 1)"), entry("TensorIndex(7): 1")},
      {outcome<AddressTable<uint64_t>>, dram(R"("+7": 1)"), entry("TensorIndex(7): 1")},
      {outcome<AddressTable<uint64_t>>, dram(R"("-0": 1)"), entry("TensorIndex(0): 1")},
      {outcome<AddressTable<uint64_t>>, dram(R"("3": 10, "+3": 20)"), entry("TensorIndex(3): 20")},
      {outcome<AddressTable<uint64_t>>, dram(R"("-1": 1)"), bad_key},
      {outcome<AddressTable<uint64_t>>, dram(R"("1.5": 1)"), bad_key},
      {outcome<AddressTable<uint64_t>>, dram(R"("1e3": 1)"), bad_key},
      {outcome<AddressTable<uint64_t>>, dram(R"(" 1": 1)"), bad_key},
      {outcome<AddressTable<uint64_t>>, dram(R"("x": 1)"), bad_key},
      {outcome<AddressTable<uint64_t>>, dram(R"("": 1)"), bad_key},
  });
}

// The rendering of a bare table read, or "error: " and the error's text.
template <class Table>
std::string table_outcome(std::string_view json) {
  // The table is read with no record around it, so its errors come out without the "field errors
  // (address_map: ...)" wrapper that the AddressTable cases expect.
  const base::Result<Table, base::json::ReadError> read = base::testing::read_json_text<Table>(json);
  // The return has to come before the dereference below, since a failed read holds an error and no
  // table.
  if (!read) return "error: " + base::json::to_string(read.error());
  return fmt::format("{:?}", base::dbg(*read));
}

// The table types are taken from the fields with decltype, so the cases follow a field if its type
// changes. The reader is chosen by that type: the same kind of key leads to a tuple of three, a
// plain number or a nested map.
TEST(LirTables, ValuesReadByTheirFieldsType) {
  using IoBlockMap = decltype(TaskData::io_block_map);
  using StackBlockMap = decltype(TaskData::dram_stack_block_map);
  // A tuple takes the first three elements, so [1, 2, 3, 4] gives (1, 2, 3) while [1, 2] is too
  // short. An object is no substitute for the array, even with the member names "0", "1" and "2".
  // The number 1.0 is not converted to an integer although it is whole. The inner page map renders
  // by page and not by position in the text: {"5": 1, "2": 7} comes out as {2: 7, 5: 1}.
  check_reads({
      {table_outcome<IoBlockMap>, R"({"4": [1, 2, 3, 4]})", "{TensorIndex(4): (1, 2, 3)}"},
      {table_outcome<IoBlockMap>, R"({"-0": [1, 2, 3], "+0": [4, 5, 6]})", "{TensorIndex(0): (4, 5, 6)}"},
      {table_outcome<IoBlockMap>, R"({"4": {"0": 1, "1": 2, "2": 3}})",
       "error: invalid value (an array of length 3 expected)"},
      {table_outcome<StackBlockMap>, R"({"8": 4096})", "{TensorIndex(8): 4096}"},
      {table_outcome<StackBlockMap>, R"({"8": 1.0})", "error: conversion not supported"},
      {table_outcome<IoBlockMap>, R"({"4": [1, 2]})", "error: invalid value (an array of length 3 expected)"},
      {table_outcome<IoBlockMap>, R"({"4": [1, -2, 3]})", "error: value is out of bounds"},
      {outcome<decltype(AddressMap::sram)>, R"({"address_map": {"1": {"inner": 4294967296}}})",
       "error: field errors (address_map: field errors (inner: value is out of bounds))"},
      {table_outcome<TensorPageMap>, R"({"9": {"5": 1, "2": 7}})", "{TensorIndex(9): {2: 7, 5: 1}}"},
      {table_outcome<TensorPageMap>, R"({"9": []})", "error: invalid value (map expected)"},
      {table_outcome<TensorPageMap>, "[]", "error: invalid value (map expected)"},
      {table_outcome<IoBlockMap>, "[]", "error: invalid value (map expected)"},
  });
}

// The vector register file's table holds fetch-network aligned numbers, which render with the
// alignment of the configuration in force.
TEST(LirTables, VrfAddressesAreAlignedToTheFetchNetwork) {
  using VrfTable = decltype(AddressMap::vrf);
  // The expected alignment is the largest multiple of the SRAM access width that fits in the fetch
  // network width. In the first row 100 holds three whole 32s, so 96 is expected, which a plain
  // copy of either width would not give. In the second row both widths are 64 and so is the
  // result.
  const struct {
    uint32_t fetch_network_width;
    uint32_t sram_access_width;
    uint64_t alignment;
  } widths[] = {{100, 32, 96}, {64, 64, 64}};
  for (const auto& w : widths) {
    // Starting from a copy of the configuration in force keeps its other fields as they are, so
    // only the two widths differ.
    npu_config::Config config = npu_config::global_config();
    config.fetch_network_width = w.fetch_network_width;
    config.sram_access_width = w.sram_access_width;
    // The override needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the alignment is asked for. As a local of the loop body it ends with each
    // pass, before the next pass copies the global configuration.
    const npu_config::testing::ScopedConfigOverride configured(config);
    // alignment() is asked of the type and not of a value, so its answer can only come from the
    // configuration and the call has to follow the override.
    EXPECT_EQ(AlignedNum<uint32_t>::alignment(), w.alignment) << w.fetch_network_width << "/" << w.sram_access_width;
  }
  npu_config::Config config = npu_config::global_config();
  config.fetch_network_width = 64;
  config.sram_access_width = 64;
  // This override lives until the end of the test, so it covers both the reads and the renderings
  // below, which print alignment: 64.
  const npu_config::testing::ScopedConfigOverride configured(config);
  // The alignment comes from the configuration and the inner number from the text, so 5 renders as
  // 5 and is not rounded to 64. The failures show the depth of the wrapping: a bad inner is
  // reported under address_map and then inner, whereas a 7 in place of the object fails one level
  // higher.
  check_reads({
      {outcome<VrfTable>, R"({"address_map": {"3": {"inner": 5}}})",
       "AddressTable { address_map: {TensorIndex(3): AlignedNum(alignment: 64, inner: UInt30(5))} }"},
      {outcome<VrfTable>, R"({"address_map": {"3": {"inner": 4294967295}}})",
       "AddressTable { address_map: {TensorIndex(3): AlignedNum(alignment: 64, inner: UInt30(4294967295))} }"},
      {outcome<VrfTable>, R"({"address_map": {"3": {"inner": 3.0}}})",
       "error: field errors (address_map: field errors (inner: conversion not supported))"},
      {outcome<VrfTable>, R"({"address_map": {"3": {}}})",
       "error: field errors (address_map: field errors (inner: missing field))"},
      {outcome<VrfTable>, R"({"address_map": {"3": 7}})",
       "error: field errors (address_map: invalid value (object expected))"},
  });
}

// The text lists page 1 before page 0, so finding page 0 first shows that the order comes from the
// keys and not from the stored form.
TEST(LirMemoryRecords, PageMapsIterateInPageOrder) {
  const auto pages = base::testing::read_json_text<TensorPageMap>(R"({"5": {"1": 18, "0": 17}})");
  // ASSERT ends the test on a failed read; an EXPECT would go on and dereference a result that
  // holds no map.
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1U);
  EXPECT_EQ(pages->at(TensorIndex{5}), (PageMap{{0, 17}, {1, 18}}));
  // Iteration order gets a check of its own, apart from the comparison of contents above.
  EXPECT_EQ(pages->at(TensorIndex{5}).begin()->first, 0U);
}

// A variant is stored as an object whose member name picks the kind and whose value is the
// content, as in {"Commit": 7}. Content with several parts is an array: it may be longer than
// needed but not shorter. Failures in its elements are listed by position, counted from 0, so the
// bad byte and the bad list in byte256 appear as 2 and 3. A bare name such as "Commit" lacks its
// content, and an unlisted name such as "Fetch" is an unknown variant.
TEST(ResourceInstructions, ReadEachVariantAndTheirFailures) {
  // This operator is spliced into the longer texts below, and op_text further down is its
  // rendering; a change to one needs the same change to the other.
  const std::string noop = R"({"name": "n", "option": {"Noop": {"input": 1, "output": 2}}})";
  const std::string instruction = R"({"Instruction": [)" + noop + R"(, 5, null, [1, 2]]})";
  // Five elements where four are needed: "extra" is ignored. The third element is 255, the largest
  // value accepted there.
  const std::string five = R"({"Instruction": [)" + noop + R"(, 5, 255, [], "extra"]})";
  const std::string three = R"({"Instruction": [)" + noop + R"(, 5, null]})";
  // Both 256 and the 300 inside the list are too large for a byte, so one read has to report two
  // failures.
  const std::string byte256 = R"({"Instruction": [)" + noop + R"(, 5, 256, [7, 300]]})";
  // The second element is optional in the record: 9 renders as Some(9).
  const std::string load = R"({"LoadSfr": [)" + noop + R"(, 9]})";
  const std::string op_text =
      "Operator { name: \"n\", option: Noop { input: TensorIndex(1), output: TensorIndex(2) } }";
  // Fields named in an object behave differently from array elements: for Wait, an index of null
  // gives None but leaving index out is a missing field. The target is a variant inside the
  // variant, so "SubContext" stands alone while "Dma" needs a number, and its failure is reported
  // under target.
  check_reads({
      {outcome<ResourceInstruction>, instruction, "Instruction(" + op_text + ", 5, None, [1, 2])"},
      {outcome<ResourceInstruction>, five, "Instruction(" + op_text + ", 5, Some(255), [])"},
      {outcome<ResourceInstruction>, three, "error: invalid value (array of length 4 expected)"},
      {outcome<ResourceInstruction>, byte256,
       "error: field errors (2: value is out of bounds, 3: value is out of bounds)"},
      {outcome<ResourceInstruction>, R"({"Instruction": 5})", "error: invalid value (array expected)"},
      {outcome<ResourceInstruction>, load, "LoadSfr(" + op_text + ", Some(9))"},
      {outcome<ResourceInstruction>, R"("Commit")", "error: missing enum variant content"},
      {outcome<ResourceInstruction>, R"({"Commit": 7})", "Commit(7)"},
      {outcome<ResourceInstruction>, R"({"Fetch": 7})", "error: unknown enum variant"},
      {outcome<ResourceInstruction>, "[]", "error: invalid value (enum variant expected)"},
      {outcome<ResourceInstruction>, R"({"PageTableUpdate": {"1": 18, "0": 17}})", "PageTableUpdate({0: 17, 1: 18})"},
      {outcome<ResourceInstruction>, R"({"InlineCode": [[[3, "Sram"], [4, "Dram", 0]], "nop"]})",
       R"(InlineCode([(TensorIndex(3), Sram), (TensorIndex(4), Dram)], "nop"))"},
      {outcome<ResourceInstruction>, R"({"InlineCode": [[[3]], "nop"]})",
       "error: field errors (0: invalid value (an array of length 2 expected))"},
      {outcome<ResourceInstruction>, R"({"InlineCode": ["x"]})", "error: invalid value (array of length 2 expected)"},
      {outcome<ResourceInstruction>, R"({"InvalidateCache": 1})", "InvalidateCache(1)"},
      {outcome<ResourceInstruction>, R"({"SyncRelease": ["Core", 2, null]})", "SyncRelease(Core, 2, None)"},
      {outcome<ResourceInstruction>, R"({"SyncAcquire": ["Cluster", 2, 3]})", "SyncAcquire(Cluster, 2, Some(3))"},
      {outcome<ResourceInstruction>, R"({"SyncAcquire": ["Cluster", 2]})",
       "error: invalid value (array of length 3 expected)"},
      {outcome<ResourceInstruction>, R"({"ClusterWait": 4})", "ClusterWait(4)"},
      {outcome<ResourceInstruction>, R"({"SyncSend": ["Chip", 4]})", "SyncSend(Chip, 4)"},
      {outcome<ResourceInstruction>, R"({"SyncRecv": ["Chip"]})", "error: invalid value (array of length 2 expected)"},
      {outcome<ResourceInstruction>, R"({"SyncBarrier": "CoreCluster"})", "SyncBarrier(CoreCluster)"},
      {outcome<ResourceInstruction>, R"({"Wait": {"index": null, "target": "SubContext"}})",
       "Wait { index: None, target: SubContext }"},
      {outcome<ResourceInstruction>, R"({"Wait": {"index": 2, "target": {"Dma": 3}}})",
       "Wait { index: Some(2), target: Dma(3) }"},
      {outcome<ResourceInstruction>, R"({"Wait": {"index": null, "target": "Dma"}})",
       "error: field errors (target: missing enum variant content)"},
      {outcome<ResourceInstruction>, R"({"Wait": {"target": {"MainContext": 5}}})",
       "error: field errors (index: missing field)"},
  });
}

// The places to fill are marked %s and not {}, because the text is JSON full of braces that fmt
// would need doubled.
constexpr std::string_view kBacktrace = R"({"input_tensors": [0], "output_tensors": [2, 3],
    "backtrace_target": %s, "executed_context": %s, "notes": "add", "profile_uid": %s, "cycle_estimation": null,
    "profile_level": "Info"})";

// The arguments are raw JSON text, so a string value has to bring its own quotes, as in
// R"("Task")", while null and numbers go in bare.
std::string backtrace(std::string_view target, std::string_view context, std::string_view uid) {
  std::string json(kBacktrace);
  // Each pass searches from the start and replaces the first %s still left, so the list has to
  // follow the order of the markers in the text. A part that itself contained %s would be filled
  // by the next pass. With fewer markers than parts, find gives npos and replace throws.
  for (const std::string_view part : {target, context, uid}) json.replace(json.find("%s"), 2, part);
  return json;
}

// One read gathers the failures of several fields and lists them in field order, as for
// backtrace_target and profile_uid together. The uid is tested on both sides of its limit: 65535
// reads and 65536 is out of bounds. A null cycle_estimation is None, but leaving it out is an
// error.
TEST(TaskRecords, BacktracesAndMemoryBlocks) {
  check_reads({
      {outcome<Backtrace>, backtrace(R"("Task")", "null", "65535"),
       "Backtrace { input_tensors: [TensorIndex(0)], output_tensors: [TensorIndex(2), TensorIndex(3)], "
       "backtrace_target: Task, executed_context: None, notes: \"add\", profile_uid: 65535, cycle_estimation: "
       "None, profile_level: Info }"},
      {outcome<Backtrace>, backtrace(R"({"AsyncLoadStore": 2})", R"("Sub")", "1"),
       "Backtrace { input_tensors: [TensorIndex(0)], output_tensors: [TensorIndex(2), TensorIndex(3)], "
       "backtrace_target: AsyncLoadStore(2), executed_context: Some(Sub), notes: \"add\", profile_uid: 1, "
       "cycle_estimation: None, profile_level: Info }"},
      {outcome<Backtrace>, backtrace(R"("LirInstruction")", "null", "65536"),
       "error: field errors (backtrace_target: missing enum variant content, profile_uid: value is out of bounds)"},
      {outcome<Backtrace>, R"({"input_tensors": [], "output_tensors": [], "backtrace_target": "Task",
           "executed_context": null, "notes": 5, "profile_uid": 0, "profile_level": "Verbose"})",
       "error: field errors (notes: invalid value (string expected), cycle_estimation: missing field, profile_level: "
       "unknown enum variant)"},
      {outcome<MemoryBlock>, R"({"size": 16, "kind": 1, "buffer": []})",
       "error: field errors (kind: invalid value (enum variant expected))"},
      {outcome<MemoryBlock>, R"({"size": 16, "kind": "NpuDram"})", "error: field errors (buffer: missing field)"},
  });
}

// A kind without content may be stored as its bare name or as an object with a member of that
// name. In the object form the member's value is not looked at, so null and 1 both do, and an
// unrelated member in front of it, "x", is passed over.
TEST(TaskRecords, MemoryBlockKindsReadFromNameOrObject) {
  for (const std::string_view kind : {R"("NpuSram")", R"({"NpuSram": null})", R"({"x": 0, "NpuSram": 1})"}) {
    const auto block = base::testing::read_json_text<MemoryBlock>(
        fmt::format(R"({{"size": 16, "kind": {}, "buffer": [1, 2]}})", kind));
    ASSERT_TRUE(block) << kind;
    EXPECT_EQ(block->kind, MemoryKind::NpuSram);
    // The length is that of the buffer's own array, 2, and not the 16 given as size.
    EXPECT_EQ(block->buffer.len(), 2U);
  }
}

// The braces are single because this text is passed to fmt::format as an argument; only the format
// string itself needs them doubled.
constexpr std::string_view kEmptyAddressMap =
    R"({"sram": {"address_map": {}}, "trf": {"address_map": {}}, "vrf": {"address_map": {}},
        "spm": {"address_map": {}}})";

// A graph with one execution, its fields as the level's graph reads them.
std::string lir_graph(std::string_view execution, std::string_view dram_address_map) {
  // dram_address_map stands for a whole member with its trailing comma, so an empty string leaves
  // the member out and the JSON stays well formed. The two arguments go in by position in the
  // text, which is the reverse of the parameter order.
  return fmt::format(R"({{"tensors": {{"inner": {{}}}}, "inputs": [0], "outputs": [2], "dram_weight_tensors": [1],
      {} "executions": [{}],
      "external_operators": {{"operators": {{"4": {{"name": "e", "option": {{"Noop": {{"input": 2, "output": 3}}}}}}}},
                             "next_operator_index": 5}}}})",
                     dram_address_map, execution);
}

std::string lir_execution(std::string_view sram_address) {
  // The address is inserted as text and not as a number type, so a case can pass 4294967296, which
  // does not fit the field.
  return fmt::format(R"({{"instructions": [{{"name": "n", "option": {{"Noop": {{"input": 0, "output": 2}}}}}}],
      "lifetimes": [{{"begin": 0, "end": 1}}], "debug_info": {{"node_indices": [7]}},
      "address_map": {{"sram": {{"address_map": {{"2": {{"inner": {}}}}}}}, "trf": {{"address_map": {{}}}},
                       "vrf": {{"address_map": {{}}}}, "spm": {{"address_map": {{}}}}}},
      "tensor_to_page_map": {{"2": {{"0": 17}}}}, "base_physical_page": 16, "outputs": [2]}})",
                     sram_address);
}

// The two graph types share the outer form made by lir_graph and differ in what an execution
// holds. The good read is taken apart field by field, then bad texts check the errors, and last
// the resource form is read and given an execution of the other form.
TEST(LirGraph, ReadsBothFormsAndReportsNestedFailuresUnderTheirKeys) {
  const auto graph = base::testing::read_json_text<LirGraph>(
      lir_graph(lir_execution("64"), R"("dram_address_map": {"address_map": {"1": 4096}},)"));
  ASSERT_TRUE(graph) << base::json::to_string(graph.error());
  EXPECT_EQ(graph->inputs, std::vector<TensorIndex>{TensorIndex{0}});
  EXPECT_EQ(graph->dram_weight_tensors, std::vector<TensorIndex>{TensorIndex{1}});
  EXPECT_EQ(graph->dram_address_map.address_map.at(TensorIndex{1}), 4096U);
  // The size has to be asserted before executions[0] is taken, since indexing an empty vector is
  // undefined.
  ASSERT_EQ(graph->executions.size(), 1U);
  const LirExecution& execution = graph->executions[0];
  EXPECT_EQ(execution.instructions.at(0).name, "n");
  EXPECT_EQ(execution.address_map.sram.address_map.at(TensorIndex{2}), SramAddress{64});
  EXPECT_EQ(execution.tensor_to_page_map.at(TensorIndex{2}), (PageMap{{0, 17}}));
  EXPECT_EQ(execution.lifetimes, std::vector<Lifetime>{(Lifetime{0, 1})});
  EXPECT_EQ(execution.outputs, std::vector<TensorIndex>{TensorIndex{2}});
  // find gives a pointer, null when the index is absent. The key is the stored operator's own
  // index, 4, which is separate from next_operator_index, 5.
  ASSERT_NE(graph->external_operators.operators.find(OperatorIndex{4}), nullptr);
  // Only the start of the rendering is compared; the fields are checked one by one above.
  EXPECT_TRUE(fmt::format("{:?}", *graph).starts_with("LirGraph { tensors: "));

  // The innermost failure comes with the field names on its way out: executions, address_map,
  // sram, address_map, inner. The position of the execution in its array is not part of the text.
  // In the second case the empty string removes the whole dram_address_map member.
  check_reads({
      {outcome<LirGraph>, lir_graph(lir_execution("4294967296"), R"("dram_address_map": {"address_map": {}},)"),
       "error: field errors (executions: field errors (address_map: field errors (sram: field errors (address_map: "
       "field errors (inner: value is out of bounds)))))"},
      {outcome<LirGraph>, lir_graph(lir_execution("0"), ""), "error: field errors (dram_address_map: missing field)"},
      {outcome<LirGraph>, "[]", "error: invalid value (object expected)"},
      {outcome<LirGraph>,
       R"({"tensors": {"inner": {}}, "inputs": [], "outputs": [], "dram_weight_tensors": [],
           "dram_address_map": {"address_map": {}}, "executions": {},
           "external_operators": {"operators": {}, "next_operator_index": 0}})",
       "error: field errors (executions: invalid value (array expected))"},
  });

  // A resource execution carries its own inputs, tensors and DRAM tables, and its instructions are
  // variants and not named operators.
  const std::string resource_execution = fmt::format(
      R"({{"inputs": [0], "outputs": [2], "tensors": {{"inner": {{}}}}, "dram_weight_tensors": [],
          "dram_address_map": {{"address_map": {{}}}}, "instructions": [{{"Commit": 1}}, {{"SyncBarrier": "Chip"}}],
          "lifetimes": [], "address_map": {}, "tensor_to_page_map": {{}}, "base_physical_page": 0,
          "task_data": null}})",
      kEmptyAddressMap);
  const auto resource = base::testing::read_json_text<ResourceLirGraph>(
      lir_graph(resource_execution, R"("dram_address_map": {"address_map": {}},)"));
  ASSERT_TRUE(resource) << base::json::to_string(resource.error());
  ASSERT_EQ(resource->executions.size(), 1U);
  // The comparison covers the kind, the content and the order of the instructions.
  EXPECT_EQ(resource->executions[0].instructions,
            (std::vector<ResourceInstruction>{resource_instruction::Commit{1},
                                              resource_instruction::SyncBarrier{SyncScope::Chip}}));
  // A null task_data reads as an empty optional; the case below shows that leaving the member out
  // is an error instead.
  EXPECT_FALSE(resource->executions[0].task_data);
  // An execution of the other form does not read.
  EXPECT_EQ(outcome<ResourceLirGraph>(lir_graph(lir_execution("0"), R"("dram_address_map": {"address_map": {}},)")),
            "error: field errors (executions: field errors (inputs: missing field, tensors: missing field, "
            "dram_weight_tensors: missing field, dram_address_map: missing field, instructions: unknown enum variant, "
            "task_data: missing field))");
}

}  // namespace
}  // namespace npu_ir
