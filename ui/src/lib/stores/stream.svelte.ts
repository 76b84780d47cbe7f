// streamState: the streams the back end discovers, split by protocol, the duplicate set, the
// interface list and choice, the Stream drawer's view state and two availability flags.
// Nothing is asked of the back end until the drawer first opens (initStreams); from then on the
// two stream events keep the lists up to date for the rest of the page's life.

import { listen } from '../bridge';
import { commands } from '../commands';
import type { IfaceInfo, Protocol, StreamInfo } from '../contract';
import { hasLocalNetworkPrompt } from '../platform';
import {
  PROTOCOLS,
  STREAM_TABS,
  compareNames,
  isShownStream,
  isSortMode,
  isTabId,
  sortStreams,
  type SortMode,
  type StreamTab,
  type StreamTabId,
} from '../streams';
import { settingsStore } from './settings.svelte';
import type { ReadOnly } from './view';

type ByProtocol = Record<Protocol, StreamInfo[]>;

const emptyLists = (): ByProtocol => ({ aes67: [], ravenna: [], dante: [], livewire: [] });

function split(list: readonly StreamInfo[]): ByProtocol {
  const out = emptyLists();
  for (const s of list) if (PROTOCOLS.includes(s.protocol)) out[s.protocol].push(s);
  return out;
}

class StreamStore {
  byProtocol = $state.raw<ByProtocol>(emptyLists());
  duplicates = $state.raw<ReadonlySet<string>>(new Set());
  nics = $state.raw<IfaceInfo[]>([]);
  /** The interface whose streams are shown; empty shows every interface's. */
  selected = $state('');
  activeTab = $state<StreamTabId>('sap');
  selectedId = $state<string | null>(null);
  txFilter = $state('');
  txSort = $state<SortMode>('name');
  url = $state('');
  txCollapsed = $state.raw<ReadonlySet<string>>(new Set());
  mdns = $state(true);
  macOs = $state(false);
  started = false;

  /** The tabs on offer: mDNS only while it can run. */
  offeredTabs = $derived(STREAM_TABS.filter((t) => t.id !== 'mdns' || this.mdns));

  /** The tab shown: the active one, or the first when it names none on offer. */
  shownTab = $derived<StreamTab>(this.offeredTabs.find((t) => t.id === this.activeTab) ?? this.offeredTabs[0]);

  visibleStreams = $derived.by(() => {
    const filter = this.txFilter.trim().toLowerCase();
    const list = this.tabStreams(this.shownTab.id).filter((s) => filter === '' || s.name.toLowerCase().includes(filter));
    return sortStreams(list, this.txSort);
  });

  /** The listed streams of a tab's protocols on the chosen interface, by name. */
  tabStreams(tabId: StreamTabId): StreamInfo[] {
    const tab = STREAM_TABS.find((t) => t.id === tabId);
    if (!tab) return [];
    const list = tab.protocols.flatMap((p) =>
      this.byProtocol[p].filter((s) => isShownStream(s) && (this.selected === '' || s.nic === this.selected)),
    );
    // Array.prototype.sort is stable: equal names keep their order.
    return list.sort((a, b) => compareNames(a.name, b.name));
  }

  tabCount(tabId: StreamTabId): number {
    return this.tabStreams(tabId).length;
  }

  /** The one-time start, run each time the drawer opens. */
  async initStreams(): Promise<void> {
    if (this.started) return;
    this.started = true;
    if (settingsStore.streamNic !== '') this.selected = settingsStore.streamNic;
    if (isTabId(settingsStore.streamTab)) this.activeTab = settingsStore.streamTab;
    if (isSortMode(settingsStore.streamSort)) this.txSort = settingsStore.streamSort;
    this.#watchChoices();

    this.macOs = hasLocalNetworkPrompt && navigator.userAgent.includes('Mac OS X');
    if (this.macOs) commands.stream_probe_local_network().catch(() => {});

    try {
      this.mdns = (await commands.stream_mdns_available()) === true;
    } catch (error) {
      console.warn('stream_mdns_available failed', error);
      this.mdns = false;
    }
    if (!this.mdns && this.activeTab === 'mdns') this.activeTab = 'sap';

    await listen('ip:streams', (list) => {
      this.byProtocol = split(Array.isArray(list) ? list : []);
    });
    await listen('ip:duplicates', (ids) => {
      this.duplicates = new Set(Array.isArray(ids) ? ids : []);
    });

    try {
      const nics = await commands.stream_nics();
      this.nics = Array.isArray(nics) ? nics : [];
      if (!this.nics.some((n) => n.name === this.selected)) this.selected = this.nics[0]?.name ?? '';
      await commands.stream_discovery_start();
      const lists = await Promise.all(PROTOCOLS.map((p) => commands.stream_list(p)));
      const next = { ...this.byProtocol };
      PROTOCOLS.forEach((p, i) => {
        const answer = lists[i];
        next[p] = Array.isArray(answer) ? answer.filter((s) => s.protocol === p) : [];
      });
      this.byProtocol = next;
    } catch (error) {
      console.warn('Stream discovery failed to start', error);
    }
  }

  // Every choice the user makes, and every correction of a stored one, is saved.
  #watchChoices(): void {
    $effect.root(() => {
      $effect(() => {
        const choices = { streamNic: this.selected, streamTab: this.activeTab, streamSort: this.txSort };
        if (
          choices.streamNic !== settingsStore.streamNic ||
          choices.streamTab !== settingsStore.streamTab ||
          choices.streamSort !== settingsStore.streamSort
        ) {
          settingsStore.change(choices);
        }
      });
    });
  }

  selectNic(name: string): void {
    this.selected = name;
  }

  selectTab(id: StreamTabId): void {
    this.activeTab = id;
  }

  setSort(mode: SortMode): void {
    this.txSort = mode;
  }

  setFilter(text: string): void {
    this.txFilter = text;
  }

  setUrl(text: string): void {
    this.url = text;
  }

  select(id: string | null): void {
    this.selectedId = id;
  }

  toggleGroup(key: string): void {
    const next = new Set(this.txCollapsed);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    this.txCollapsed = next;
  }

  expandGroup(key: string): void {
    if (!this.txCollapsed.has(key)) return;
    const next = new Set(this.txCollapsed);
    next.delete(key);
    this.txCollapsed = next;
  }
}

const store = new StreamStore();
export const streamState: ReadOnly<StreamStore> = store;
