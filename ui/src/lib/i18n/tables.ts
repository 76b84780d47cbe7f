// The seven text tables, one per language, with the same keys in the same order.
import en from './en';
import de from './de';
import es from './es';
import fr from './fr';
import it from './it';
import nl from './nl';
import pt from './pt';

export interface TextTable {
  [key: string]: string | TextTable;
}

export const textTables: Record<'en' | 'de' | 'es' | 'fr' | 'it' | 'nl' | 'pt', TextTable> = {
  en,
  de,
  es,
  fr,
  it,
  nl,
  pt,
};
