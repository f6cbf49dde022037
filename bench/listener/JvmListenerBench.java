// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

import plugins.CIMPlugin;

/**
 * The alert path end to end through the JVM: the plug-in's listener on port 5990, the hand-off to
 * this JVM's callback thread, and a pluginCallback that counts each record by its sequence number.
 * The bursts come from bench_listener --mode send (another process); the peer in the same run is
 * bench_listener --mode drop, the same listener with a consumer that drops each indication.
 * Results go to standard error (standard output carries the library's lines).
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmListenerBench BENCH_LISTENER COUNT CONNECTIONS
 */
public final class JvmListenerBench {

    /** Counts the records by sequence number; runs on the callback thread only. */
    static final class CountingPlugin extends CIMPlugin {
        volatile int[] seen = new int[1];
        volatile long delivered;
        volatile long outOfRange;

        void reset(int count) {
            seen = new int[count + 1];
            delivered = 0;
            outOfRange = 0;
        }

        @Override
        public int pluginCallback(byte[] event) {
            int seq = (event[68] & 0xFF) | (event[69] & 0xFF) << 8 | (event[70] & 0xFF) << 16 | (event[71] & 0xFF) << 24;
            int[] counts = seen;
            if (seq > 0 && seq < counts.length) {
                counts[seq]++;
            } else {
                outOfRange++;
            }
            delivered++;
            return 0;
        }
    }

    private static boolean allGood = true;

    private static void check(boolean ok, String what) {
        System.err.printf("  %-58s %s%n", what, ok ? "ok" : "FAILED");
        allGood &= ok;
    }

    static long rssKiB() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) {
                    return Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
        return -1;
    }

    /** Largest RSS seen while sampling. */
    static final class RssSampler implements AutoCloseable {
        private volatile boolean stop;
        private volatile long max = rssKiB();
        private final Thread thread = new Thread(() -> {
            while (!stop) {
                max = Math.max(max, rssKiB());
                try {
                    Thread.sleep(20);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "rss-sampler");

        RssSampler() {
            thread.setDaemon(true);
            thread.start();
        }

        long max() {
            return max;
        }

        @Override
        public void close() throws InterruptedException {
            stop = true;
            thread.join();
        }
    }

    /** Runs bench_listener with the arguments; returns its "rate" line split in fields, echoing the rest. */
    static String[] run(List<String> command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String[] rate = null;
        try (BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = out.readLine()) != null;) {
                if (line.startsWith("rate ")) {
                    rate = line.split(" ");
                } else {
                    System.err.println(line);
                }
            }
        }
        int status = process.waitFor();
        check(status == 0 && rate != null, String.join(" ", command.subList(1, command.size())) + " exit " + status);
        return rate == null ? new String[] {"rate", "?", "0", "0", "0", "0"} : rate;
    }

    static List<String> command(String bench, String mode, int count, int connections, boolean noise) {
        List<String> command = new ArrayList<>(List.of(bench, "--mode", mode, "--count", Integer.toString(count),
                "--connections", Integer.toString(connections)));
        if (noise) {
            command.add("--noise");
        }
        return command;
    }

    static double rate(String[] fields) {
        return Double.parseDouble(fields[5]);
    }

    /** One burst into the JVM: every sequence number delivered once, RSS before, at most and after. */
    static double jvmBurst(CountingPlugin plugin, String bench, int count, int connections, boolean noise,
                           long[] rssAfter) throws Exception {
        plugin.reset(count);
        long before = rssKiB();
        String[] fields;
        long max;
        try (RssSampler sampler = new RssSampler()) {
            fields = run(command(bench, "send", count, connections, noise));
            max = sampler.max();
        }
        long after = rssKiB();
        rssAfter[0] = after;
        double rate = rate(fields);
        System.err.printf("%-34s %8s ok %6s failed %8s s %9.0f /s   JVM RSS KiB %d -> max %d -> %d%n",
                noise ? "JVM end to end, idle + malformed" : "JVM end to end", fields[2], fields[3], fields[4], rate,
                before, max, after);
        int missing = 0;
        int duplicated = 0;
        int[] seen = plugin.seen;
        for (int seq = 1; seq <= count; seq++) {
            if (seen[seq] == 0) {
                missing++;
            } else if (seen[seq] > 1) {
                duplicated += seen[seq] - 1;
            }
        }
        check(plugin.delivered == count, "delivered " + plugin.delivered + " of " + count);
        check(missing == 0 && duplicated == 0 && plugin.outOfRange == 0,
                "each sequence number once (missing " + missing + ", duplicated " + duplicated + ")");
        return rate;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: JvmListenerBench BENCH_LISTENER COUNT CONNECTIONS");
            System.exit(2);
        }
        String bench = args[0];
        int count = Integer.parseInt(args[1]);
        int connections = Integer.parseInt(args[2]);
        System.err.printf("listener bench through the JVM: %d indications over %d connections%n", count, connections);

        double drop1 = rate(run(command(bench, "drop", count, connections, false)));

        CIMPlugin.loadLibrary();
        CountingPlugin plugin = new CountingPlugin();
        check(plugin.initCIMPlugin(), "initCIMPlugin");
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.start();
        plugin.startIndicationListener();

        // Warm-up: the listener, the JIT and the callback path, then counting starts afresh.
        plugin.reset(2000);
        run(command(bench, "send", 2000, connections, false));
        check(plugin.delivered == 2000, "warm-up delivered " + plugin.delivered + " of 2000");

        long[] rssFirst = new long[1];
        long[] rssSecond = new long[1];
        double full = jvmBurst(plugin, bench, count, connections, false, rssFirst);
        double noisy = jvmBurst(plugin, bench, count, connections, true, rssSecond);
        for (int extra = Integer.getInteger("bench.extraBursts", 0); extra > 0; extra--) {
            jvmBurst(plugin, bench, count, connections, false, rssSecond);
        }

        plugin.stopIndicationListener();
        double drop2 = rate(run(command(bench, "drop", count, connections, false)));
        CIMPlugin.stopCallbackThread();
        callbackThread.join(120_000);
        check(!callbackThread.isAlive(), "startCallbackThread returned after stopCallbackThread");

        double drop = (drop1 + drop2) / 2;
        System.err.printf("drop-only: %.0f /s before, %.0f /s after%n", drop1, drop2);
        System.err.printf("ratio JVM end to end / drop-only: %.2f (with noise: %.2f)%n", full / drop, noisy / drop);
        check(full >= 10000, "end to end at least 10,000 indications per second");
        check(full >= drop / 2, "end to end at least half the drop-only rate");
        check(rssSecond[0] - rssFirst[0] < 8 * 1024, "JVM RSS after the last burst within 8 MiB of the first");
        System.err.println(allGood ? "all checks held" : "SOME CHECKS FAILED");
        System.exit(allGood ? 0 : 1);
    }
}
