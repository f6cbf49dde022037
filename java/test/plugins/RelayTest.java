// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.Map;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * Both command relays through processPXPassthroughCommand after a real login, against the
 * simulator: what the server received, and what the console's array holds afterwards (status word,
 * record, data area). The simulator answers each command with its data inverted (every byte XOR
 * 0xFF) and, for InvokeCommandEx, the pass-through lengths kept.
 */
@RunsInNetworkNamespace
public class RelayTest extends NativeTestCase {

    private static final String PORT = "5989";
    private static final String PASSWORD = "Jvm-Relay-Secret-3307";
    private static final int UNTOUCHED = 0x5A5A5A5A;
    private static final int OFF_DATA_SIZE = RequestBuffers.OFF_CMD_PARAM + 28;
    private static HostSim sim;

    @BeforeClass
    public static void startSimulator() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        sim = new HostSim("{\"port\": " + PORT + ", \"users\": {\"admin\": " + Json.quote(PASSWORD) + "},"
                + " \"invoke_command\": {\"return_code\": 9}}", true);
    }

    @AfterClass
    public static void stopSimulator() {
        if (sim != null) {
            sim.close();
        }
    }

    /** Logs in afresh; extended: the command service offers InvokeCommandEx. The log starts empty. */
    private static void logIn(boolean extended) throws Exception {
        sim.control("POST", "/reset?log=1", null);
        if (!extended) {
            sim.control("POST", "/scenario", "{\"command_service\": {\"invoke_command_ex\": false}}");
        }
        byte[] block = RequestBuffers.loginBlock("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), "cimtest");
        assertEquals(0, plugin.authenticateUser(block));
        sim.control("POST", "/log/clear", null);
    }

    private static final class Sent {
        byte[] request;
        String written;

        int retVal() {
            return RequestBuffers.retVal(request);
        }

        byte[] dataArea() {
            return RequestBuffers.dataArea(request);
        }

        byte[] recordHeader() {
            return Arrays.copyOfRange(request, RequestBuffers.OFF_CMD_PARAM, RequestBuffers.OFF_CMD_PARAM + 32);
        }

        int dataSize() {
            return ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).getInt(OFF_DATA_SIZE);
        }
    }

    private static Sent send(byte[] record, byte[] dataArea) throws Exception {
        Sent sent = new Sent();
        sent.request = RequestBuffers.commandRequest("127.0.0.1", PORT, "admin", PASSWORD.toCharArray(), record,
                dataArea);
        ByteBuffer.wrap(sent.request).order(ByteOrder.LITTLE_ENDIAN).putInt(RequestBuffers.OFF_RET_VAL, UNTOUCHED);
        long mark = outputMark();
        plugin.processPXPassthroughCommand(sent.request);
        sent.written = outputSince(mark);
        assertFalse("the password reached the output", sent.written.contains(PASSWORD));
        return sent;
    }

    private static List<Map<String, Object>> requests(String operation, String method) throws Exception {
        return sim.requests(operation, method);
    }

    @SuppressWarnings("unchecked")
    private static byte[] imageReceived() throws Exception {
        List<Map<String, Object>> calls = requests("InvokeMethod", "InvokeCommandEx");
        assertEquals(1, calls.size());
        Map<String, Object> param = ((List<Map<String, Object>>) calls.get(0).get("params")).get(0);
        assertEquals("cmd", param.get("name"));
        return Base64.getDecoder().decode((String) param.get("value"));
    }

    private static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) {
            b[i] = (byte) (i * 7 + 1);
        }
        return b;
    }

    private static byte[] inverted(byte[] b, int from, int to) {
        byte[] out = Arrays.copyOfRange(b, from, to);
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) ~out[i];
        }
        return out;
    }

    private static byte[] range(byte[] b, int from, int to) {
        return Arrays.copyOfRange(b, from, to);
    }

    @Test
    public void extendedRelayWritesThePlainAnswerBackIntoTheArray() throws Exception {
        logIn(true);
        byte[] data = pattern(32);
        byte[] record = RequestBuffers.commandRecord(1, 2, 0x01000000, 16);
        Sent sent = send(record, data);

        assertEquals(sent.written, 0, sent.retVal());
        byte[] image = imageReceived();
        assertEquals(48, image.length);
        assertArrayEquals(range(record, 0, 32), range(image, 0, 32));
        assertArrayEquals(range(data, 0, 16), range(image, 32, 48));
        assertArrayEquals(range(record, 0, 32), sent.recordHeader());
        assertArrayEquals(inverted(data, 0, 16), range(sent.dataArea(), 0, 16));
        assertArrayEquals(range(data, 16, 32), range(sent.dataArea(), 16, 32));
    }

    @Test
    public void extendedRelaySendsTheDcmdWithoutItsNativeAddress() throws Exception {
        logIn(true);
        // A DCMD block whose opcode moves its 8 data bytes from offset 32 to 36.
        byte[] data = pattern(44);
        ByteBuffer block = ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN);
        block.putInt(0, 8).putInt(4, 0x01150302);
        byte[] callersData = range(data, 32, 40);
        Sent sent = send(RequestBuffers.commandRecord(6, 3, 0x01000000, 40), data);

        assertEquals(sent.written, 0, sent.retVal());
        assertEquals(36, sent.dataSize());
        byte[] image = imageReceived();
        assertEquals(68, image.length);
        assertArrayEquals(range(data, 0, 28), range(image, 32, 60));
        assertArrayEquals(callersData, range(image, 60, 68));
        byte[] area = sent.dataArea();
        assertArrayEquals("the transfer length is kept", range(data, 0, 4), range(area, 0, 4));
        assertArrayEquals(inverted(data, 4, 28), range(area, 4, 28));
        assertArrayEquals(inverted(callersData, 0, 8), range(area, 36, 44));
    }

    @Test
    public void extendedRelayRefusesAPassThroughLongerThanTheArray() throws Exception {
        logIn(true);
        byte[] data = pattern(72);
        ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN).putInt(60, 4096);
        Sent sent = send(RequestBuffers.commandRecord(6, 0, 0x01000000, 72), data);

        assertTrue(sent.written, sent.written.contains("Command data does not fit in the request buffer\n"));
        assertEquals(UNTOUCHED, sent.retVal());
        assertArrayEquals(data, sent.dataArea());
        assertTrue(requests("InvokeMethod", "InvokeCommandEx").isEmpty());
    }

    @Test
    @SuppressWarnings("unchecked")
    public void classicRelayStoresTheReturnCodeAndTheAnswerData() throws Exception {
        logIn(false);
        byte[] data = pattern(16);
        byte[] record = RequestBuffers.commandRecord(2, 1, 1, 8);
        ByteBuffer.wrap(record).order(ByteOrder.LITTLE_ENDIAN).putShort(8, (short) 7).putShort(10, (short) 9);
        Sent sent = send(record, data);

        assertEquals(sent.written, 9, sent.retVal());
        assertArrayEquals(inverted(data, 0, 8), range(sent.dataArea(), 0, 8));
        assertArrayEquals(range(data, 8, 16), range(sent.dataArea(), 8, 16));
        List<Map<String, Object>> created = requests("CreateInstance", null);
        assertEquals(1, created.size());
        List<String> names = new ArrayList<>();
        for (Map<String, Object> p : (List<Map<String, Object>>) created.get(0).get("properties")) {
            names.add((String) p.get("name"));
        }
        assertEquals(List.of("InstanceID", "ElementName", "CmdType", "Cmd", "DeviceDescriminant", "PdDeviceId",
                "PdSeqNum", "DataSize", "CmdParam", "PData"), names);
        Map<String, Object> left = (Map<String, Object>) sim.control("GET", "/objects?class=QORVEX_PravixCmd", null);
        assertTrue("the command instance was not deleted", ((List<Object>) left.get("objects")).isEmpty());
    }

    @Test
    public void classicRelayCutsALongerAnswerAtTheArraysEnd() throws Exception {
        logIn(false);
        StringBuilder hex = new StringBuilder();
        for (int i = 0; i < 64; i++) {
            hex.append("ab");
        }
        sim.control("POST", "/scenario", "{\"invoke_command\": {\"pdata_hex\": \"" + hex + "\"}}");
        Sent sent = send(RequestBuffers.commandRecord(1, 0, 0, 8), pattern(8));

        assertEquals(sent.written, 9, sent.retVal());
        byte[] expected = new byte[8];
        Arrays.fill(expected, (byte) 0xAB);
        assertArrayEquals(expected, sent.dataArea());
    }

    @Test
    public void classicRelaySendsNothingForAnotherLibraryType() throws Exception {
        logIn(false);
        byte[] data = pattern(8);
        Sent sent = send(RequestBuffers.commandRecord(1, 0, 0x02000000, 8), data);

        assertEquals(UNTOUCHED, sent.retVal());
        assertArrayEquals(data, sent.dataArea());
        assertTrue(requests("CreateInstance", null).isEmpty());
    }
    private static long pDataOf(byte[] request) {
        return ByteBuffer.wrap(request).order(ByteOrder.LITTLE_ENDIAN).getLong(RequestBuffers.OFF_CMD_PARAM + 32);
    }

    private static final long CALLERS_PDATA = 0x0102030405060708L;

    /** A command record whose pData slot holds the caller's own marker. */
    private static byte[] markedRecord(int cmdType, int cmd, int ctrlId, int dataSize) {
        byte[] record = RequestBuffers.commandRecord(cmdType, cmd, ctrlId, dataSize);
        ByteBuffer.wrap(record).order(ByteOrder.LITTLE_ENDIAN).putLong(32, CALLERS_PDATA);
        return record;
    }

    @Test
    @SuppressWarnings("unchecked")
    public void classicRelayRunsItsOwnInstanceBesideAnotherConsolesListedAfterIt() throws Exception {
        logIn(false);
        sim.control("POST", "/scenario", "{\"pravix_cmd\": {\"list_order\": \"newest_first\"}}");
        Map<String, Object> held = (Map<String, Object>) sim.control("POST", "/objects",
                "{\"class\": \"QORVEX_PravixCmd\", \"properties\": {\"InstanceID\": \"console2\","
                        + " \"PData\": [1, 2, 3, 4, 5, 6, 7, 8], \"ReturnCode\": 4}}");
        Map<String, Object> heldPath = (Map<String, Object>) ((List<Map<String, Object>>) held.get("created")).get(0)
                .get("path");
        byte[] data = pattern(8);
        Sent sent = send(RequestBuffers.commandRecord(1, 0, 0, 8), data);

        assertEquals(sent.written, 9, sent.retVal());
        assertArrayEquals(inverted(data, 0, 8), sent.dataArea());
        Map<String, Object> created = (Map<String, Object>) requests("CreateInstance", null).get(0).get("created");
        Map<String, Object> invoked = (Map<String, Object>) ((List<Map<String, Object>>) requests("InvokeMethod",
                "InvokeCommand").get(0).get("params")).get(0).get("value");
        assertEquals(created.get("keys"), invoked.get("keys"));
        List<Map<String, Object>> left = (List<Map<String, Object>>) ((Map<String, Object>) sim.control("GET",
                "/objects?class=QORVEX_PravixCmd", null)).get("objects");
        assertEquals(1, left.size());
        assertEquals(heldPath.get("keys"), ((Map<String, Object>) left.get(0).get("path")).get("keys"));
    }

    @Test
    public void classicRelayWritesNoAnswerBytesPastDataSize() throws Exception {
        logIn(false);
        StringBuilder hex = new StringBuilder();
        for (int i = 0; i < 64; i++) {
            hex.append("ab");
        }
        sim.control("POST", "/scenario", "{\"invoke_command\": {\"pdata_hex\": \"" + hex + "\"}}");
        byte[] data = pattern(24);
        Sent sent = send(RequestBuffers.commandRecord(1, 0, 0, 8), data);

        assertEquals(sent.written, 9, sent.retVal());
        byte[] expected = new byte[8];
        Arrays.fill(expected, (byte) 0xAB);
        assertArrayEquals(expected, range(sent.dataArea(), 0, 8));
        assertArrayEquals("the caller's bytes past dataSize", range(data, 8, 24), range(sent.dataArea(), 8, 24));
    }

    @Test
    public void extendedRelaySendsAPassThroughWhoseRecordDataSizeIsNotItsLength() throws Exception {
        logIn(true);
        // A SCSI record with 8 data bytes; the command record's dataSize is not what counts for it.
        byte[] data = pattern(72);
        ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN).putInt(60, 8);
        Sent sent = send(RequestBuffers.commandRecord(6, 0, 0x01000000, 4096), data);

        assertEquals(sent.written, 0, sent.retVal());
        assertEquals(104, imageReceived().length);
    }

    @Test
    public void extendedRelayRefusesAnAnswerLongerThanItsRequest() throws Exception {
        logIn(true);
        // The answer's header says 24 bytes for a request of 16.
        StringBuilder answer = new StringBuilder("0102000000000001");
        for (int i = 8; i < 28; i++) {
            answer.append("00");
        }
        answer.append("18000000");
        for (int i = 0; i < 24; i++) {
            answer.append("ee");
        }
        sim.control("POST", "/scenario", "{\"invoke_command_ex\": {\"answer_hex\": \"" + answer + "\"}}");
        byte[] data = pattern(32);
        byte[] record = RequestBuffers.commandRecord(1, 2, 0x01000000, 16);
        Sent sent = send(record, data);

        assertTrue(sent.written, sent.written.contains("Command answer does not fit in the caller's buffer\n"));
        assertEquals(0, sent.retVal());
        assertArrayEquals(range(record, 0, 32), sent.recordHeader());
        assertArrayEquals(data, sent.dataArea());
    }

    @Test
    @SuppressWarnings("unchecked")
    public void theCallersPDataComesBackAndNoAddressIsSentOrReturned() throws Exception {
        for (boolean extended : new boolean[] {true, false}) {
            logIn(extended);
            // A DCMD block whose opcode moves its 8 data bytes from offset 32 to 36.
            byte[] data = pattern(44);
            ByteBuffer.wrap(data).order(ByteOrder.LITTLE_ENDIAN).putInt(0, 8).putInt(4, 0x01150302);
            Sent sent = send(markedRecord(6, 3, 0, 44), data);
            String which = (extended ? "extended: " : "classic: ") + sent.written;

            assertEquals(which, CALLERS_PDATA, pDataOf(sent.request));
            // The block's slot holds where its data lies in the block, and nothing of this process.
            long slot = ByteBuffer.wrap(sent.request).order(ByteOrder.LITTLE_ENDIAN)
                    .getLong(RequestBuffers.OFF_DATA_AREA + 28);
            if (extended) {
                assertEquals(which, 36L, slot);
            } else {
                // The host gets the block with that offset in it, and answers it inverted.
                List<Map<String, Object>> props = (List<Map<String, Object>>) requests("CreateInstance", null).get(0)
                        .get("properties");
                List<Object> pdata = null;
                for (Map<String, Object> p : props) {
                    if ("PData".equals(p.get("name"))) {
                        pdata = (List<Object>) p.get("value");
                    }
                }
                byte[] sentBytes = new byte[pdata.size()];
                for (int i = 0; i < sentBytes.length; i++) {
                    sentBytes[i] = (byte) ((Number) pdata.get(i)).intValue();
                }
                assertEquals(which, 36L, ByteBuffer.wrap(sentBytes).order(ByteOrder.LITTLE_ENDIAN).getLong(28));
                assertEquals(which, ~36L, slot);
            }
        }
    }
}
