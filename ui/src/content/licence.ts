// The licence agreement (EULA) of Sorvanta Player in the seven interface
// languages. Plain data; the EULA drawer lays it out. Every language has two
// intro paragraphs, eleven numbered sections and a copyright line.

export type LicenceLanguage = "de" | "en" | "fr" | "it" | "es" | "pt" | "nl";

export interface LicenceSection {
  title: string;
  body: string[];
}

export interface LicenceText {
  intro: string[];
  sections: LicenceSection[];
  copyright: string;
}

export const licenceTexts: Readonly<Record<LicenceLanguage, LicenceText>> = {
  en: {
    intro: [
      "This End User Licence Agreement (the “Agreement”) is made between you and Quorvel AG (“Quorvel”). It covers Sorvanta Player together with its updates, its documentation and the artwork that comes with it (the “Software”).",
      "By installing, copying or using the Software you accept this Agreement. If you do not accept it, do not install or use the Software.",
    ],
    sections: [
      {
        title: "1. Licence",
        body: [
          "Quorvel grants you a non-exclusive, non-transferable licence, free of charge, to install and use the Software on any number of computers, for private and professional purposes, broadcast production included.",
        ],
      },
      {
        title: "2. Restrictions",
        body: [
          "You may not sell, rent, lease or sublicense the Software, and you may not remove or change its copyright notices, names or logos.",
          "Except where the law or the licence of a third-party component expressly allows it, you may not reverse-engineer, decompile or disassemble the Software.",
        ],
      },
      {
        title: "3. Ownership",
        body: [
          "The Software is licensed, not sold. Quorvel and its licensors keep all rights in the Software. Sorvanta and Quorvel, and their logos, are marks of Quorvel AG.",
        ],
      },
      {
        title: "4. Third-party components",
        body: [
          "The Software contains components made by others, among them LibVLC, GTK, WebKitGTK, PulseAudio and the further libraries named under Credits & Attributions. Each of them is licensed under its own terms, which apply to that component in place of this Agreement.",
          "Nothing in this Agreement limits the rights those licences give you, such as the right to replace a library that is licensed under the GNU Lesser General Public License.",
        ],
      },
      {
        title: "5. Use at your own risk",
        body: [
          "You use the Software at your own risk. It is your responsibility to check that it suits your purpose, above all before you use it on air, and to keep backups of your media and settings.",
          "Level and loudness readings are an aid for operators. Where calibrated measuring equipment is required, they do not replace it.",
        ],
      },
      {
        title: "6. No warranty",
        body: [
          "The Software is provided “as is”, without warranty of any kind, express or implied, including the warranties of merchantability, fitness for a particular purpose and non-infringement.",
          "Quorvel does not warrant that the Software will run without interruption or errors, or that it will work with every file, stream, device or network.",
        ],
      },
      {
        title: "7. Limitation of liability",
        body: [
          "To the extent the law allows, Quorvel is not liable for any damage arising from the use of the Software or from being unable to use it, including lost data, lost revenue, interrupted broadcasts and damage to equipment.",
          "Liability that cannot be excluded by law, such as for intent or gross negligence, is not affected.",
        ],
      },
      {
        title: "8. Network services and data",
        body: [
          "The Software contacts the maker's update server and news page, sends the feedback form through the maker's mail relay when you send it, and asks public artwork services (Apple iTunes Search, MusicBrainz, Cover Art Archive) only when you switch that on. Feedback contains what you typed, the program version and the installation serial.",
          "The remote-control services (OSC and the Control API) are off until you switch them on. Protecting your network and choosing the allowed senders is your responsibility.",
        ],
      },
      {
        title: "9. Updates",
        body: [
          "Quorvel may offer updates but is not obliged to. Updates are covered by this Agreement unless they come with terms of their own.",
        ],
      },
      {
        title: "10. Termination",
        body: [
          "This Agreement ends automatically if you break its terms. You must then stop using the Software and delete every copy of it. Sections 3 to 7 and 11 continue to apply.",
        ],
      },
      {
        title: "11. Governing law",
        body: [
          "This Agreement is governed by the law of the country in which Quorvel AG has its registered office, excluding its conflict-of-law rules and the United Nations Convention on Contracts for the International Sale of Goods.",
          "If a provision of this Agreement is invalid, the other provisions remain in force.",
        ],
      },
    ],
    copyright: "© Quorvel AG. All rights reserved.",
  },

  de: {
    intro: [
      "Diese Endbenutzer-Lizenzvereinbarung (die „Vereinbarung“) wird zwischen Ihnen und der Quorvel AG („Quorvel“) geschlossen. Sie gilt für Sorvanta Player samt Updates, Dokumentation und mitgelieferten Grafiken (die „Software“).",
      "Indem Sie die Software installieren, kopieren oder benutzen, nehmen Sie diese Vereinbarung an. Wenn Sie sie nicht annehmen, installieren und benutzen Sie die Software nicht.",
    ],
    sections: [
      {
        title: "1. Lizenz",
        body: [
          "Quorvel gewährt Ihnen unentgeltlich eine nicht ausschliessliche, nicht übertragbare Lizenz, die Software auf beliebig vielen Computern zu installieren und für private und berufliche Zwecke zu nutzen, Sendeproduktion eingeschlossen.",
        ],
      },
      {
        title: "2. Einschränkungen",
        body: [
          "Sie dürfen die Software weder verkaufen, vermieten, verleasen noch unterlizenzieren, und Sie dürfen ihre Urheberrechtsvermerke, Namen und Logos weder entfernen noch ändern.",
          "Soweit nicht das Gesetz oder die Lizenz einer Drittkomponente es ausdrücklich erlaubt, dürfen Sie die Software weder zurückentwickeln noch dekompilieren oder disassemblieren.",
        ],
      },
      {
        title: "3. Eigentum",
        body: [
          "Die Software wird lizenziert, nicht verkauft. Alle Rechte an der Software bleiben bei Quorvel und seinen Lizenzgebern. Sorvanta und Quorvel sowie ihre Logos sind Kennzeichen der Quorvel AG.",
        ],
      },
      {
        title: "4. Komponenten Dritter",
        body: [
          "Die Software enthält Komponenten anderer Hersteller, darunter LibVLC, GTK, WebKitGTK, PulseAudio und die weiteren unter „Credits & Attributions“ genannten Bibliotheken. Jede davon steht unter ihrer eigenen Lizenz, die für diese Komponente an die Stelle dieser Vereinbarung tritt.",
          "Nichts in dieser Vereinbarung schränkt die Rechte ein, die Ihnen diese Lizenzen geben, etwa das Recht, eine unter der GNU Lesser General Public License stehende Bibliothek zu ersetzen.",
        ],
      },
      {
        title: "5. Nutzung auf eigene Gefahr",
        body: [
          "Sie benutzen die Software auf eigene Gefahr. Es liegt in Ihrer Verantwortung zu prüfen, ob sie sich für Ihren Zweck eignet, vor allem bevor Sie sie auf Sendung einsetzen, und Sicherungen Ihrer Medien und Einstellungen anzulegen.",
          "Pegel- und Lautheitsanzeigen sind eine Hilfe für den Betrieb. Wo kalibrierte Messgeräte vorgeschrieben sind, ersetzen sie diese nicht.",
        ],
      },
      {
        title: "6. Keine Gewährleistung",
        body: [
          "Die Software wird „wie besehen“ bereitgestellt, ohne ausdrückliche oder stillschweigende Gewährleistung jeder Art, einschliesslich der Gewährleistung der Marktgängigkeit, der Eignung für einen bestimmten Zweck und der Nichtverletzung von Rechten Dritter.",
          "Quorvel gewährleistet nicht, dass die Software ohne Unterbrechung oder Fehler läuft oder mit jeder Datei, jedem Stream, jedem Gerät und jedem Netzwerk funktioniert.",
        ],
      },
      {
        title: "7. Haftungsbeschränkung",
        body: [
          "Soweit gesetzlich zulässig, haftet Quorvel nicht für Schäden aus der Nutzung der Software oder daraus, dass sie nicht genutzt werden kann, einschliesslich Datenverlust, Umsatzeinbussen, unterbrochener Sendungen und Schäden an Geräten.",
          "Eine Haftung, die gesetzlich nicht ausgeschlossen werden kann, etwa für Vorsatz oder grobe Fahrlässigkeit, bleibt unberührt.",
        ],
      },
      {
        title: "8. Netzwerkdienste und Daten",
        body: [
          "Die Software kontaktiert den Update-Server und die News-Seite des Herstellers, sendet das Feedback-Formular über das Mail-Relay des Herstellers, wenn Sie es abschicken, und fragt öffentliche Cover-Dienste (Apple iTunes Search, MusicBrainz, Cover Art Archive) nur ab, wenn Sie dies einschalten. Ein Feedback enthält Ihre Eingaben, die Programmversion und die Installationsseriennummer.",
          "Die Fernsteuerungsdienste (OSC und die Control API) sind ausgeschaltet, bis Sie sie einschalten. Der Schutz Ihres Netzwerks und die Wahl der zugelassenen Absender liegen in Ihrer Verantwortung.",
        ],
      },
      {
        title: "9. Updates",
        body: [
          "Quorvel kann Updates anbieten, ist dazu aber nicht verpflichtet. Updates unterliegen dieser Vereinbarung, sofern sie nicht eigene Bedingungen mitbringen.",
        ],
      },
      {
        title: "10. Beendigung",
        body: [
          "Diese Vereinbarung endet automatisch, wenn Sie gegen ihre Bedingungen verstossen. Sie müssen die Software dann nicht mehr benutzen und alle Kopien löschen. Die Abschnitte 3 bis 7 und 11 gelten weiter.",
        ],
      },
      {
        title: "11. Anwendbares Recht",
        body: [
          "Diese Vereinbarung unterliegt dem Recht des Landes, in dem die Quorvel AG ihren Sitz hat, unter Ausschluss seiner Kollisionsnormen und des Übereinkommens der Vereinten Nationen über Verträge über den internationalen Warenkauf.",
          "Ist eine Bestimmung dieser Vereinbarung unwirksam, bleiben die übrigen Bestimmungen in Kraft.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Alle Rechte vorbehalten.",
  },

  fr: {
    intro: [
      "Le présent contrat de licence utilisateur final (le « Contrat ») est conclu entre vous et Quorvel AG (« Quorvel »). Il s'applique à Sorvanta Player ainsi qu'à ses mises à jour, à sa documentation et aux visuels fournis avec lui (le « Logiciel »).",
      "En installant, copiant ou utilisant le Logiciel, vous acceptez le présent Contrat. Si vous ne l'acceptez pas, n'installez pas et n'utilisez pas le Logiciel.",
    ],
    sections: [
      {
        title: "1. Licence",
        body: [
          "Quorvel vous accorde, à titre gratuit, une licence non exclusive et non transférable vous permettant d'installer et d'utiliser le Logiciel sur un nombre illimité d'ordinateurs, à des fins privées et professionnelles, production radiophonique et télévisuelle comprise.",
        ],
      },
      {
        title: "2. Restrictions",
        body: [
          "Vous ne pouvez ni vendre, ni louer, ni donner en crédit-bail, ni concéder en sous-licence le Logiciel, ni supprimer ou modifier ses mentions de droit d'auteur, ses noms ou ses logos.",
          "Sauf lorsque la loi ou la licence d'un composant tiers l'autorise expressément, vous ne pouvez pas procéder à l'ingénierie inverse, à la décompilation ou au désassemblage du Logiciel.",
        ],
      },
      {
        title: "3. Propriété",
        body: [
          "Le Logiciel est concédé sous licence, non vendu. Quorvel et ses concédants conservent tous les droits sur le Logiciel. Sorvanta et Quorvel, ainsi que leurs logos, sont des marques de Quorvel AG.",
        ],
      },
      {
        title: "4. Composants tiers",
        body: [
          "Le Logiciel contient des composants réalisés par d'autres, notamment LibVLC, GTK, WebKitGTK, PulseAudio et les autres bibliothèques citées sous « Credits & Attributions ». Chacun d'eux est régi par sa propre licence, qui s'applique à ce composant à la place du présent Contrat.",
          "Rien dans le présent Contrat ne limite les droits que ces licences vous confèrent, tel le droit de remplacer une bibliothèque placée sous la GNU Lesser General Public License.",
        ],
      },
      {
        title: "5. Utilisation à vos risques",
        body: [
          "Vous utilisez le Logiciel à vos propres risques. Il vous appartient de vérifier qu'il convient à votre usage, surtout avant de l'utiliser à l'antenne, et de conserver des sauvegardes de vos médias et de vos réglages.",
          "Les indications de niveau et de sonie sont une aide pour l'exploitation. Lorsque des appareils de mesure étalonnés sont exigés, elles ne les remplacent pas.",
        ],
      },
      {
        title: "6. Absence de garantie",
        body: [
          "Le Logiciel est fourni « en l'état », sans garantie d'aucune sorte, expresse ou implicite, y compris les garanties de qualité marchande, d'adéquation à un usage particulier et d'absence de contrefaçon.",
          "Quorvel ne garantit pas que le Logiciel fonctionnera sans interruption ni erreur, ni qu'il fonctionnera avec chaque fichier, flux, appareil ou réseau.",
        ],
      },
      {
        title: "7. Limitation de responsabilité",
        body: [
          "Dans la mesure permise par la loi, Quorvel n'est pas responsable des dommages résultant de l'utilisation du Logiciel ou de l'impossibilité de l'utiliser, y compris la perte de données, la perte de recettes, l'interruption d'émissions et les dommages aux équipements.",
          "La responsabilité qui ne peut être exclue par la loi, notamment en cas de faute intentionnelle ou de faute grave, n'est pas affectée.",
        ],
      },
      {
        title: "8. Services réseau et données",
        body: [
          "Le Logiciel contacte le serveur de mises à jour et la page d'actualités de l'éditeur, envoie le formulaire de commentaires par le relais de messagerie de l'éditeur lorsque vous l'envoyez, et n'interroge les services publics de pochettes (Apple iTunes Search, MusicBrainz, Cover Art Archive) que si vous l'activez. Un commentaire contient ce que vous avez saisi, la version du programme et le numéro de série de l'installation.",
          "Les services de commande à distance (OSC et Control API) sont désactivés tant que vous ne les activez pas. La protection de votre réseau et le choix des expéditeurs autorisés relèvent de votre responsabilité.",
        ],
      },
      {
        title: "9. Mises à jour",
        body: [
          "Quorvel peut proposer des mises à jour sans y être tenu. Les mises à jour sont régies par le présent Contrat, sauf si elles sont accompagnées de conditions propres.",
        ],
      },
      {
        title: "10. Résiliation",
        body: [
          "Le présent Contrat prend fin automatiquement si vous ne respectez pas ses conditions. Vous devez alors cesser d'utiliser le Logiciel et en supprimer toutes les copies. Les articles 3 à 7 et 11 restent applicables.",
        ],
      },
      {
        title: "11. Droit applicable",
        body: [
          "Le présent Contrat est régi par le droit du pays où Quorvel AG a son siège, à l'exclusion de ses règles de conflit de lois et de la Convention des Nations Unies sur les contrats de vente internationale de marchandises.",
          "Si une disposition du présent Contrat est invalide, les autres dispositions restent en vigueur.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Tous droits réservés.",
  },

  it: {
    intro: [
      "Il presente contratto di licenza con l'utente finale (il «Contratto») è stipulato tra voi e Quorvel AG («Quorvel»). Riguarda Sorvanta Player insieme ai suoi aggiornamenti, alla sua documentazione e alla grafica fornita con esso (il «Software»).",
      "Installando, copiando o utilizzando il Software accettate il presente Contratto. Se non lo accettate, non installate né utilizzate il Software.",
    ],
    sections: [
      {
        title: "1. Licenza",
        body: [
          "Quorvel vi concede gratuitamente una licenza non esclusiva e non trasferibile per installare e utilizzare il Software su un numero qualsiasi di computer, per scopi privati e professionali, compresa la produzione radiotelevisiva.",
        ],
      },
      {
        title: "2. Limitazioni",
        body: [
          "Non potete vendere, noleggiare, concedere in leasing o in sublicenza il Software, né rimuovere o modificare le sue note di copyright, i suoi nomi o i suoi loghi.",
          "Salvo quando la legge o la licenza di un componente di terzi lo consenta espressamente, non potete decodificare, decompilare o disassemblare il Software.",
        ],
      },
      {
        title: "3. Proprietà",
        body: [
          "Il Software è concesso in licenza, non venduto. Quorvel e i suoi licenzianti conservano tutti i diritti sul Software. Sorvanta e Quorvel, con i loro loghi, sono marchi di Quorvel AG.",
        ],
      },
      {
        title: "4. Componenti di terzi",
        body: [
          "Il Software contiene componenti realizzati da altri, tra cui LibVLC, GTK, WebKitGTK, PulseAudio e le altre librerie indicate in «Credits & Attributions». Ciascuno di essi è soggetto alla propria licenza, che per quel componente si applica al posto del presente Contratto.",
          "Nulla nel presente Contratto limita i diritti che tali licenze vi conferiscono, come il diritto di sostituire una libreria distribuita sotto la GNU Lesser General Public License.",
        ],
      },
      {
        title: "5. Uso a proprio rischio",
        body: [
          "Utilizzate il Software a vostro rischio. Spetta a voi verificare che sia adatto al vostro scopo, soprattutto prima di usarlo in onda, e conservare copie di sicurezza dei vostri media e delle vostre impostazioni.",
          "Le indicazioni di livello e di loudness sono un aiuto per l'operatore. Dove sono richiesti strumenti di misura tarati, non li sostituiscono.",
        ],
      },
      {
        title: "6. Nessuna garanzia",
        body: [
          "Il Software è fornito «così com'è», senza garanzie di alcun tipo, espresse o implicite, comprese le garanzie di commerciabilità, di idoneità a uno scopo particolare e di non violazione.",
          "Quorvel non garantisce che il Software funzioni senza interruzioni o errori, né che funzioni con ogni file, flusso, dispositivo o rete.",
        ],
      },
      {
        title: "7. Limitazione di responsabilità",
        body: [
          "Nei limiti consentiti dalla legge, Quorvel non risponde dei danni derivanti dall'uso del Software o dall'impossibilità di usarlo, compresi la perdita di dati, la perdita di ricavi, l'interruzione di trasmissioni e i danni alle apparecchiature.",
          "Resta salva la responsabilità che non può essere esclusa per legge, ad esempio per dolo o colpa grave.",
        ],
      },
      {
        title: "8. Servizi di rete e dati",
        body: [
          "Il Software contatta il server degli aggiornamenti e la pagina delle notizie del produttore, invia il modulo di feedback tramite il relay di posta del produttore quando lo spedite e interroga i servizi pubblici di copertine (Apple iTunes Search, MusicBrainz, Cover Art Archive) solo se lo attivate. Un feedback contiene ciò che avete scritto, la versione del programma e il numero di serie dell'installazione.",
          "I servizi di controllo remoto (OSC e Control API) restano spenti finché non li attivate. La protezione della vostra rete e la scelta dei mittenti autorizzati sono di vostra responsabilità.",
        ],
      },
      {
        title: "9. Aggiornamenti",
        body: [
          "Quorvel può offrire aggiornamenti, ma non è tenuta a farlo. Gli aggiornamenti sono disciplinati dal presente Contratto, salvo che siano accompagnati da condizioni proprie.",
        ],
      },
      {
        title: "10. Cessazione",
        body: [
          "Il presente Contratto cessa automaticamente se ne violate le condizioni. Dovete allora smettere di utilizzare il Software e cancellarne ogni copia. Le sezioni da 3 a 7 e 11 continuano ad applicarsi.",
        ],
      },
      {
        title: "11. Legge applicabile",
        body: [
          "Il presente Contratto è regolato dalla legge del paese in cui Quorvel AG ha la propria sede, escluse le sue norme di conflitto e la Convenzione delle Nazioni Unite sui contratti di compravendita internazionale di merci.",
          "Se una disposizione del presente Contratto è invalida, le altre disposizioni restano in vigore.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Tutti i diritti riservati.",
  },

  es: {
    intro: [
      "El presente contrato de licencia de usuario final (el «Contrato») se celebra entre usted y Quorvel AG («Quorvel»). Se aplica a Sorvanta Player junto con sus actualizaciones, su documentación y los gráficos que lo acompañan (el «Software»).",
      "Al instalar, copiar o utilizar el Software, usted acepta este Contrato. Si no lo acepta, no instale ni utilice el Software.",
    ],
    sections: [
      {
        title: "1. Licencia",
        body: [
          "Quorvel le concede de forma gratuita una licencia no exclusiva e intransferible para instalar y utilizar el Software en cualquier número de ordenadores, con fines privados y profesionales, incluida la producción de radio y televisión.",
        ],
      },
      {
        title: "2. Restricciones",
        body: [
          "No puede vender, alquilar, arrendar ni sublicenciar el Software, ni eliminar o modificar sus avisos de derechos de autor, sus nombres o sus logotipos.",
          "Salvo cuando la ley o la licencia de un componente de terceros lo permita expresamente, no puede aplicar ingeniería inversa, descompilar ni desensamblar el Software.",
        ],
      },
      {
        title: "3. Propiedad",
        body: [
          "El Software se licencia, no se vende. Quorvel y sus licenciantes conservan todos los derechos sobre el Software. Sorvanta y Quorvel, así como sus logotipos, son marcas de Quorvel AG.",
        ],
      },
      {
        title: "4. Componentes de terceros",
        body: [
          "El Software contiene componentes creados por otros, entre ellos LibVLC, GTK, WebKitGTK, PulseAudio y las demás bibliotecas citadas en «Credits & Attributions». Cada uno de ellos se rige por su propia licencia, que se aplica a ese componente en lugar de este Contrato.",
          "Nada en este Contrato limita los derechos que le otorgan esas licencias, como el derecho a sustituir una biblioteca publicada bajo la GNU Lesser General Public License.",
        ],
      },
      {
        title: "5. Uso bajo su propio riesgo",
        body: [
          "Usted utiliza el Software bajo su propio riesgo. Le corresponde comprobar que se ajusta a su propósito, sobre todo antes de usarlo en antena, y guardar copias de seguridad de sus medios y ajustes.",
          "Las indicaciones de nivel y de sonoridad son una ayuda para el operador. Donde se exijan equipos de medida calibrados, no los sustituyen.",
        ],
      },
      {
        title: "6. Sin garantía",
        body: [
          "El Software se proporciona «tal cual», sin garantía de ningún tipo, expresa o implícita, incluidas las garantías de comerciabilidad, de idoneidad para un fin determinado y de no infracción.",
          "Quorvel no garantiza que el Software funcione sin interrupciones ni errores, ni que funcione con cualquier archivo, flujo, dispositivo o red.",
        ],
      },
      {
        title: "7. Limitación de responsabilidad",
        body: [
          "En la medida en que la ley lo permita, Quorvel no responde de los daños derivados del uso del Software o de la imposibilidad de usarlo, incluidas la pérdida de datos, la pérdida de ingresos, la interrupción de emisiones y los daños a equipos.",
          "No se ve afectada la responsabilidad que la ley no permite excluir, como la derivada de dolo o negligencia grave.",
        ],
      },
      {
        title: "8. Servicios de red y datos",
        body: [
          "El Software contacta con el servidor de actualizaciones y la página de noticias del fabricante, envía el formulario de comentarios a través del servidor de correo del fabricante cuando usted lo envía, y consulta servicios públicos de carátulas (Apple iTunes Search, MusicBrainz, Cover Art Archive) solo si usted lo activa. Un comentario contiene lo que usted escribió, la versión del programa y el número de serie de la instalación.",
          "Los servicios de control remoto (OSC y Control API) permanecen desactivados hasta que usted los active. La protección de su red y la elección de los remitentes permitidos son responsabilidad suya.",
        ],
      },
      {
        title: "9. Actualizaciones",
        body: [
          "Quorvel puede ofrecer actualizaciones, pero no está obligada a ello. Las actualizaciones se rigen por este Contrato, salvo que vengan acompañadas de condiciones propias.",
        ],
      },
      {
        title: "10. Terminación",
        body: [
          "Este Contrato termina automáticamente si usted incumple sus condiciones. En ese caso debe dejar de utilizar el Software y borrar todas sus copias. Las secciones 3 a 7 y 11 siguen siendo aplicables.",
        ],
      },
      {
        title: "11. Ley aplicable",
        body: [
          "Este Contrato se rige por la ley del país en el que Quorvel AG tiene su domicilio social, con exclusión de sus normas de conflicto y de la Convención de las Naciones Unidas sobre los Contratos de Compraventa Internacional de Mercaderías.",
          "Si una disposición de este Contrato no es válida, las demás disposiciones siguen en vigor.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Todos los derechos reservados.",
  },

  pt: {
    intro: [
      "O presente contrato de licença de utilizador final (o «Contrato») é celebrado entre si e a Quorvel AG («Quorvel»). Abrange o Sorvanta Player, juntamente com as suas atualizações, a sua documentação e os grafismos que o acompanham (o «Software»).",
      "Ao instalar, copiar ou utilizar o Software, aceita este Contrato. Se não o aceitar, não instale nem utilize o Software.",
    ],
    sections: [
      {
        title: "1. Licença",
        body: [
          "A Quorvel concede-lhe, a título gratuito, uma licença não exclusiva e intransmissível para instalar e utilizar o Software em qualquer número de computadores, para fins privados e profissionais, incluindo a produção de rádio e televisão.",
        ],
      },
      {
        title: "2. Restrições",
        body: [
          "Não pode vender, alugar, locar nem sublicenciar o Software, nem remover ou alterar os seus avisos de direitos de autor, os seus nomes ou os seus logótipos.",
          "Salvo quando a lei ou a licença de um componente de terceiros o permita expressamente, não pode fazer engenharia inversa, descompilar nem desmontar o Software.",
        ],
      },
      {
        title: "3. Propriedade",
        body: [
          "O Software é licenciado, não vendido. A Quorvel e os seus licenciantes conservam todos os direitos sobre o Software. Sorvanta e Quorvel, bem como os seus logótipos, são marcas da Quorvel AG.",
        ],
      },
      {
        title: "4. Componentes de terceiros",
        body: [
          "O Software contém componentes criados por outros, entre eles LibVLC, GTK, WebKitGTK, PulseAudio e as restantes bibliotecas indicadas em «Credits & Attributions». Cada um deles está sujeito à sua própria licença, que se aplica a esse componente em vez deste Contrato.",
          "Nada neste Contrato limita os direitos que essas licenças lhe conferem, como o direito de substituir uma biblioteca distribuída sob a GNU Lesser General Public License.",
        ],
      },
      {
        title: "5. Utilização por sua conta e risco",
        body: [
          "Utiliza o Software por sua conta e risco. Cabe-lhe verificar se serve o seu propósito, sobretudo antes de o usar no ar, e manter cópias de segurança dos seus ficheiros multimédia e definições.",
          "As indicações de nível e de loudness são uma ajuda para o operador. Onde sejam exigidos instrumentos de medição calibrados, não os substituem.",
        ],
      },
      {
        title: "6. Ausência de garantia",
        body: [
          "O Software é fornecido «tal como está», sem garantia de qualquer tipo, expressa ou implícita, incluindo as garantias de comerciabilidade, de adequação a um fim específico e de não violação.",
          "A Quorvel não garante que o Software funcione sem interrupções nem erros, nem que funcione com qualquer ficheiro, fluxo, dispositivo ou rede.",
        ],
      },
      {
        title: "7. Limitação de responsabilidade",
        body: [
          "Na medida em que a lei o permita, a Quorvel não é responsável por danos resultantes da utilização do Software ou da impossibilidade de o utilizar, incluindo perda de dados, perda de receitas, interrupção de emissões e danos em equipamento.",
          "Não é afetada a responsabilidade que a lei não permite excluir, como a decorrente de dolo ou negligência grave.",
        ],
      },
      {
        title: "8. Serviços de rede e dados",
        body: [
          "O Software contacta o servidor de atualizações e a página de notícias do fabricante, envia o formulário de comentários através do servidor de correio do fabricante quando o envia, e consulta serviços públicos de capas (Apple iTunes Search, MusicBrainz, Cover Art Archive) apenas se o ativar. Um comentário contém o que escreveu, a versão do programa e o número de série da instalação.",
          "Os serviços de controlo remoto (OSC e Control API) ficam desligados até os ativar. A proteção da sua rede e a escolha dos remetentes permitidos são da sua responsabilidade.",
        ],
      },
      {
        title: "9. Atualizações",
        body: [
          "A Quorvel pode disponibilizar atualizações, mas não é obrigada a fazê-lo. As atualizações regem-se por este Contrato, salvo se vierem acompanhadas de condições próprias.",
        ],
      },
      {
        title: "10. Cessação",
        body: [
          "Este Contrato cessa automaticamente se violar as suas condições. Deve então deixar de utilizar o Software e apagar todas as suas cópias. As secções 3 a 7 e 11 continuam a aplicar-se.",
        ],
      },
      {
        title: "11. Lei aplicável",
        body: [
          "Este Contrato rege-se pela lei do país onde a Quorvel AG tem a sua sede, com exclusão das suas normas de conflitos e da Convenção das Nações Unidas sobre os Contratos de Compra e Venda Internacional de Mercadorias.",
          "Se uma disposição deste Contrato for inválida, as restantes disposições mantêm-se em vigor.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Todos os direitos reservados.",
  },

  nl: {
    intro: [
      "Deze licentieovereenkomst voor eindgebruikers (de 'Overeenkomst') wordt gesloten tussen u en Quorvel AG ('Quorvel'). Zij geldt voor Sorvanta Player, samen met de updates, de documentatie en de meegeleverde afbeeldingen (de 'Software').",
      "Door de Software te installeren, te kopiëren of te gebruiken aanvaardt u deze Overeenkomst. Aanvaardt u haar niet, installeer en gebruik de Software dan niet.",
    ],
    sections: [
      {
        title: "1. Licentie",
        body: [
          "Quorvel verleent u kosteloos een niet-exclusieve, niet-overdraagbare licentie om de Software op een onbeperkt aantal computers te installeren en te gebruiken, voor privé- en beroepsdoeleinden, omroepproductie inbegrepen.",
        ],
      },
      {
        title: "2. Beperkingen",
        body: [
          "U mag de Software niet verkopen, verhuren, leasen of in sublicentie geven, en u mag de auteursrechtvermeldingen, namen en logo's ervan niet verwijderen of wijzigen.",
          "Behalve waar de wet of de licentie van een component van derden het uitdrukkelijk toestaat, mag u de Software niet reverse-engineeren, decompileren of disassembleren.",
        ],
      },
      {
        title: "3. Eigendom",
        body: [
          "De Software wordt in licentie gegeven, niet verkocht. Quorvel en haar licentiegevers behouden alle rechten op de Software. Sorvanta en Quorvel en hun logo's zijn merken van Quorvel AG.",
        ],
      },
      {
        title: "4. Componenten van derden",
        body: [
          "De Software bevat componenten die door anderen zijn gemaakt, waaronder LibVLC, GTK, WebKitGTK, PulseAudio en de verdere bibliotheken die onder 'Credits & Attributions' worden genoemd. Elk daarvan valt onder een eigen licentie, die voor dat component in de plaats van deze Overeenkomst geldt.",
          "Niets in deze Overeenkomst beperkt de rechten die deze licenties u geven, zoals het recht om een bibliotheek onder de GNU Lesser General Public License te vervangen.",
        ],
      },
      {
        title: "5. Gebruik op eigen risico",
        body: [
          "U gebruikt de Software op eigen risico. Het is uw verantwoordelijkheid na te gaan of zij geschikt is voor uw doel, vooral voordat u haar in de uitzending gebruikt, en reservekopieën van uw media en instellingen te bewaren.",
          "Niveau- en luidheidsaanduidingen zijn een hulpmiddel voor de bediening. Waar gekalibreerde meetapparatuur vereist is, vervangen zij die niet.",
        ],
      },
      {
        title: "6. Geen garantie",
        body: [
          "De Software wordt geleverd 'zoals zij is', zonder enige uitdrukkelijke of stilzwijgende garantie, waaronder garanties van verkoopbaarheid, geschiktheid voor een bepaald doel en niet-inbreuk.",
          "Quorvel garandeert niet dat de Software zonder onderbreking of fouten werkt, noch dat zij met elk bestand, elke stream, elk apparaat of elk netwerk werkt.",
        ],
      },
      {
        title: "7. Beperking van aansprakelijkheid",
        body: [
          "Voor zover de wet dat toestaat, is Quorvel niet aansprakelijk voor schade die voortvloeit uit het gebruik van de Software of uit het niet kunnen gebruiken ervan, waaronder verlies van gegevens, gederfde inkomsten, onderbroken uitzendingen en schade aan apparatuur.",
          "Aansprakelijkheid die wettelijk niet kan worden uitgesloten, zoals bij opzet of grove nalatigheid, blijft onverlet.",
        ],
      },
      {
        title: "8. Netwerkdiensten en gegevens",
        body: [
          "De Software neemt contact op met de updateserver en de nieuwspagina van de maker, verstuurt het feedbackformulier via de mailrelay van de maker wanneer u het verzendt, en raadpleegt openbare hoesdiensten (Apple iTunes Search, MusicBrainz, Cover Art Archive) alleen als u dat inschakelt. Feedback bevat wat u hebt ingevuld, de programmaversie en het installatieserienummer.",
          "De diensten voor afstandsbediening (OSC en de Control API) staan uit totdat u ze inschakelt. De beveiliging van uw netwerk en de keuze van de toegestane afzenders zijn uw verantwoordelijkheid.",
        ],
      },
      {
        title: "9. Updates",
        body: [
          "Quorvel kan updates aanbieden, maar is daartoe niet verplicht. Updates vallen onder deze Overeenkomst, tenzij ze eigen voorwaarden hebben.",
        ],
      },
      {
        title: "10. Beëindiging",
        body: [
          "Deze Overeenkomst eindigt automatisch als u haar voorwaarden schendt. U moet dan stoppen met het gebruik van de Software en alle kopieën ervan verwijderen. De artikelen 3 tot en met 7 en 11 blijven van toepassing.",
        ],
      },
      {
        title: "11. Toepasselijk recht",
        body: [
          "Op deze Overeenkomst is het recht van toepassing van het land waar Quorvel AG haar statutaire zetel heeft, met uitsluiting van de regels van internationaal privaatrecht en van het Verdrag der Verenigde Naties inzake internationale koopovereenkomsten betreffende roerende zaken.",
          "Is een bepaling van deze Overeenkomst ongeldig, dan blijven de overige bepalingen van kracht.",
        ],
      },
    ],
    copyright: "© Quorvel AG. Alle rechten voorbehouden.",
  },
};

/** The licence text for a language id, English for a language without one. */
export function licenceFor(language: string): LicenceText {
  // Own keys only: an id such as "constructor" must not find the object's prototype.
  return Object.hasOwn(licenceTexts, language)
    ? (licenceTexts as Record<string, LicenceText>)[language]
    : licenceTexts.en;
}
