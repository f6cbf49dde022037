// SPDX-License-Identifier: Apache-2.0
package plugins;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assume.assumeTrue;

import java.util.Arrays;

import org.junit.Test;

/** discoverCIMOMs over SLP, inside a network namespace: nothing answering, then the simulator. */
@RunsInNetworkNamespace
public class DiscoverCIMOMsTest extends NativeTestCase {

    @Test
    public void noServerAnsweringGivesAnEmptyArray() {
        String[] servers = plugin.discoverCIMOMs();
        assertNotNull(servers);
        assertEquals(Arrays.toString(servers), 0, servers.length);
    }

    @Test
    public void listsTheServerThatAdvertisesTheProfile() throws Exception {
        assumeTrue("tools/hostsim is not there", HostSim.available());
        try (HostSim sim = new HostSim("{}", true)) {
            String[] servers = plugin.discoverCIMOMs();
            String expected = "service:wbem:https://" + sim.address() + ":" + sim.port();
            assertArrayEquals(new String[] {expected}, servers);
        }
    }
}
