# ctest starts the tests with the highest cost first. Without the timings of an earlier run (a
# clean build has none) it would start these long tests, which mostly wait on the watch mode's
# half-second settle per file, late, and the whole suite would wait for them at its end.
set_tests_properties(
  SecretsTest.WatchModeNeverShowsThemWhileFilesSucceedAndFail
  HostileRepliesTest.TheWatchModeLogsEachFaultAndGoesOnInLittleMemory
  WatchModeTest.HandlesNewNamesOnlyAndSkipsFoldersAndVanishedFiles
  HostileRepliesTest.RepliesPastTheLimitFailOrAreCutAtOneMebibyte
  Writers/SlowWriterTest.TheFileIsUploadedWholeAndOnceAfterItsWriterIsDone/PauseOf1200ms
  Writers/SlowWriterTest.TheFileIsUploadedWholeAndOnceAfterItsWriterIsDone/AppendEvery200msFor2s
  Writers/SlowWriterTest.TheFileIsUploadedWholeAndOnceAfterItsWriterIsDone/AppendEvery200msFor2sWithoutALease
  TlsHandshakeTest.OneNeverAnsweredFailsAfterTenSeconds
  PROPERTIES COST 1000)
# Twelve launches of headless Chromium: seconds each on a busy two-core machine, so it starts
# early and has more time than the default.
set_tests_properties(StandinBrowser.PagesShowTotalsTimesFailedSkippedAndRefusedFilesAndArePictured
  PROPERTIES COST 1000 TIMEOUT 400)
