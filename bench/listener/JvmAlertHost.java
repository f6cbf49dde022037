// SPDX-License-Identifier: Apache-2.0
package plugins.bench;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

import plugins.CIMPlugin;

/**
 * Hosts the plug-in for a benchmark driven from outside: loads it, parks a callback thread in
 * startCallbackThread, starts the indication listener on port 5990, and counts each record that
 * reaches pluginCallback by its sequence number. A script sends the alerts (alertSender) and steers
 * this program with one command a line on standard input, each answered with one line on standard
 * error (standard output carries the library's own lines):
 *   reset N   expect sequence numbers 1..N from now on       -> "ok"
 *   wait N    until N records have arrived (at most 60 s)     -> "delivered D missing M duplicated X outside O"
 *   stop      stop the listener and the callback thread; exit -> "stopped"
 * The first line it writes is "ready PID" once the listener is up.
 * Usage: java -Dcimplugin.lib=LIB plugins.bench.JvmAlertHost
 */
public final class JvmAlertHost {

    public static void main(String[] args) throws Exception {
        PrintStream out = System.err;
        CIMPlugin.loadLibrary();
        JvmListenerBench.CountingPlugin plugin = new JvmListenerBench.CountingPlugin();
        if (!plugin.initCIMPlugin()) {
            out.println("initCIMPlugin failed");
            System.exit(1);
        }
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
        callbackThread.start();
        plugin.startIndicationListener();
        out.println("ready " + ProcessHandle.current().pid());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String[] words = line.trim().split(" ");
            if (words[0].equals("reset")) {
                plugin.reset(Integer.parseInt(words[1]));
                out.println("ok");
            } else if (words[0].equals("wait")) {
                long want = Long.parseLong(words[1]);
                long deadline = System.nanoTime() + 60_000_000_000L;
                while (plugin.delivered < want && System.nanoTime() < deadline) {
                    Thread.sleep(1);
                }
                int[] seen = plugin.seen;
                long missing = 0;
                long duplicated = 0;
                for (int seq = 1; seq < seen.length; seq++) {
                    if (seen[seq] == 0) {
                        missing++;
                    } else if (seen[seq] > 1) {
                        duplicated += seen[seq] - 1;
                    }
                }
                out.println("delivered " + plugin.delivered + " missing " + missing + " duplicated " + duplicated
                        + " outside " + plugin.outOfRange);
            } else if (words[0].equals("stop")) {
                break;
            }
        }
        plugin.stopIndicationListener();
        CIMPlugin.stopCallbackThread();
        callbackThread.join(60_000);
        out.println(callbackThread.isAlive() ? "callback thread still running" : "stopped");
        System.exit(callbackThread.isAlive() ? 1 : 0);
    }
}
