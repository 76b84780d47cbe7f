// The cover picture and the title/artist lines of the file that plays, each fetched by an
// effect that follows the file; a newer run cancels the older one, so the newest file wins.

import { untrack } from 'svelte';
import { commands } from '../commands';
import { playerStore } from './player.svelte';
import { settingsStore } from './settings.svelte';
import { isAddress } from './text';
import type { ReadOnly } from './view';

const ONLINE_DELAY_MS = 800;
const TITLE_GRACE_MS = 600;

export interface ArtworkImage {
  path: string;
  url: string;
  source: string;
  width: number;
  height: number;
}

export interface TrackInfo {
  path: string;
  title: string | null;
  artist: string | null;
}

class ArtworkState {
  image = $state.raw<ArtworkImage | null>(null);
  shown = $derived(
    this.image !== null && settingsStore.showArtwork && this.image.path === playerStore.filePath ? this.image : null,
  );
}

class TrackInfoState {
  info = $state.raw<TrackInfo | null>(null);
  lines = $derived.by(() => {
    const info = this.info !== null && this.info.path === playerStore.filePath ? this.info : null;
    return {
      first: info?.title ?? playerStore.fileName,
      second: info?.artist ?? null,
      pending: info === null,
    };
  });
}

const artwork = new ArtworkState();
const trackInfo = new TrackInfoState();
export const artworkState: ReadOnly<ArtworkState> = artwork;
export const trackInfoState: ReadOnly<TrackInfoState> = trackInfo;

interface Run {
  cancelled: boolean;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function fetchArtwork(run: Run, path: string, online: boolean): Promise<void> {
  const held = artwork.image;
  if (held && (held.path !== path || (!online && held.source !== 'embedded'))) artwork.image = null;
  try {
    const embedded = await commands.get_artwork(path, false);
    if (run.cancelled) return;
    if (embedded) {
      artwork.image = toImage(path, embedded);
      return;
    }
    if (!online) return;
    await wait(ONLINE_DELAY_MS);
    if (run.cancelled || playerStore.hasVideo) return;
    const found = await commands.get_artwork(path, true);
    if (!run.cancelled && found) artwork.image = toImage(path, found);
  } catch (error) {
    if (!run.cancelled) console.warn('Failed to get the artwork:', error);
  }
}

function toImage(path: string, reply: { source: string; mime: string; width: number; height: number; data: string }): ArtworkImage {
  return {
    path,
    url: `data:${reply.mime};base64,${reply.data}`,
    source: reply.source,
    width: reply.width,
    height: reply.height,
  };
}

/** Starts the artwork effect; answers the function that stops it. */
export function startArtworkEffect(): () => void {
  return $effect.root(() => {
    $effect(() => {
      const path = playerStore.filePath;
      const show = settingsStore.showArtwork;
      const online = settingsStore.artworkOnline;
      const live = playerStore.isLive;
      const run: Run = { cancelled: false };
      untrack(() => {
        if (!show || path === '' || live || isAddress(path)) {
          artwork.image = null;
          return;
        }
        void fetchArtwork(run, path, online);
      });
      return () => {
        run.cancelled = true;
      };
    });
  });
}

/** Starts the track-info effect; answers the function that stops it. */
export function startTrackInfoEffect(): () => void {
  return $effect.root(() => {
    $effect(() => {
      const path = playerStore.filePath;
      const run: Run = { cancelled: false };
      let timer: ReturnType<typeof setTimeout> | null = null;
      untrack(() => {
        if (path === '') {
          trackInfo.info = null;
          return;
        }
        timer = setTimeout(() => {
          if (!run.cancelled) trackInfo.info = { path, title: null, artist: null };
        }, TITLE_GRACE_MS);
        commands.get_track_info(path).then(
          (reply) => {
            if (timer !== null) clearTimeout(timer);
            if (run.cancelled) return;
            trackInfo.info = { path, title: reply?.title ?? null, artist: reply?.artist ?? null };
          },
          (error) => {
            if (timer !== null) clearTimeout(timer);
            if (run.cancelled) return;
            console.warn('Failed to read the tags:', error);
            trackInfo.info = { path, title: null, artist: null };
          },
        );
      });
      return () => {
        run.cancelled = true;
        if (timer !== null) clearTimeout(timer);
      };
    });
  });
}
