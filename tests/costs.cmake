# Read by ctest after the discovered tests: a cost for each of the longest
# tests (about its seconds under the sanitizers), so that a run with no
# timings yet starts them first and the shorter ones fill in around them.
# Each name must be a test of every build.
set(vmnet_costs
  "Differential/CuttingAWatchedRunChangesNothing.Shard/0" 100
  "Differential/CuttingAWatchedRunChangesNothing.Shard/1" 100
  "Differential/CuttingAWatchedRunChangesNothing.Shard/2" 60
  "Differential/CuttingAWatchedRunChangesNothing.Shard/3" 60
  "Hostile/BinaryJunkEndsWithAResultOrOneClearLine.Seed/3" 60
  "Hostile.EndlessLoopsOfEveryKindAreReported" 40
  "Compiler.RunsRandomCodeAsTheInterpreterDoes" 40
  "TraceReports.AreVmnetsOnEveryWayARunFails" 40
  "Router/SkipsQuietMachinesExactly.Shard/2" 30
  "Hostile.A200MegabyteImageLoadsInBoundedMemory" 25
  "Machine.FindsExactlyTheLoopsThatRepeatTheirState" 30
  "Machine/FindsALoopOverAFewCells.WhateverItsPeriod/24" 60
  "Compiler/MachinesWithDifferentWordsShareRegions.AsTheInterpreterWould/0" 25
  "Compiler/MachinesWithDifferentWordsShareRegions.AsTheInterpreterWould/1" 25
  "Compiler/MachinesWithDifferentWordsShareRegions.AsTheInterpreterWould/2" 25
  "Compiler/MachinesWithDifferentWordsShareRegions.AsTheInterpreterWould/3" 25
  "Install.AndPackageRunTheExamples" 20)
while(vmnet_costs)
  list(POP_FRONT vmnet_costs name cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()
