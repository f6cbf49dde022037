// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import java.util.concurrent.TimeUnit;

import org.junit.Test;

/**
 * The native methods through a real JVM, without any server: loading, the heartbeat, refused
 * short buffers, an inventory before login, and the callback thread's start and stop.
 */
public class BridgeTest extends NativeTestCase {

    private static byte[] pattern(int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) (i * 7 + 1);
        }
        return bytes;
    }

    @Test
    public void checkHeartBeatAnswersZeroAndLeavesTheArrayUnchanged() {
        for (int size : new int[] {0, 5, RequestBuffers.LOGIN_BLOCK_SIZE}) {
            byte[] buffer = pattern(size);
            assertEquals(0, plugin.checkHeartBeat(buffer));
            assertArrayEquals(pattern(size), buffer);
        }
    }

    @Test
    public void shortRequestsAreRefusedWithOneLine() throws Exception {
        long mark = outputMark();
        byte[] login = pattern(100);
        assertEquals(3, plugin.authenticateUser(login));
        assertArrayEquals(pattern(100), login);
        byte[] command = pattern(595);
        plugin.processPXPassthroughCommand(command);
        assertArrayEquals(pattern(595), command);
        if (outputCaptured()) {
            String out = outputSince(mark);
            assertTrue(out, out.contains(
                    "authenticateUser: request buffer of 100 bytes is shorter than the 808-byte login block\n"));
            assertTrue(out, out.contains("processPXPassthroughCommand: request buffer of 595 bytes is shorter "
                    + "than the 596-byte command header\n"));
        }
    }

    @Test
    public void controllerNamesBeforeLoginAreAnEmptyArray() {
        String[] names = plugin.getControllerNames();
        assertNotNull(names);
        assertEquals(Arrays.toString(names), 0, names.length);
    }

    @Test
    public void callbackThreadStartsStopsAndStartsAgain() throws Exception {
        assertTrue(plugin.initCIMPlugin());
        byte[] event = new byte[CIMPlugin.EVENT_RECORD_SIZE];
        // Alerts off and on, twice: each new callback thread ends with its stop (also one that
        // had not reached the library when the stop came).
        for (int round = 1; round <= 2; round++) {
            Thread callbackThread = new Thread(() -> plugin.startCallbackThread(event), "cimplugin-callback");
            callbackThread.start();
            CIMPlugin.stopCallbackThread();
            callbackThread.join(TimeUnit.MINUTES.toMillis(2));
            assertFalse("startCallbackThread did not return after stopCallbackThread, round " + round,
                    callbackThread.isAlive());
        }
        // A stop while no callback thread runs ends the next start: it returns at once, saying so.
        CIMPlugin.stopCallbackThread();
        long mark = outputMark();
        plugin.startCallbackThread(event);
        if (outputCaptured()) {
            assertEquals("startCallbackThread: not started: stopCallbackThread was called before it\n",
                    outputSince(mark));
        }
        assertArrayEquals(new byte[CIMPlugin.EVENT_RECORD_SIZE], event);
    }
}
