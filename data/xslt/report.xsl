<?xml version="1.0" encoding="UTF-8"?>
<!--
  report.xsl: turns an exchange file into a readable HTML report, one table per catalogue with
  one row per part. Any other document, and any content of an exchange file that is no
  catalogue, is listed generically: elements, their attributes and their text.
  The report is self-contained: its style sheet is inline and it refers to nothing outside.
  Masses are shown in kilograms with three decimals; the pieces count only the counts that
  are stated and not negative.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" exclude-result-prefixes="xsi">
  <xsl:output method="html" encoding="UTF-8" indent="yes" doctype-system="about:legacy-compat"/>
  <xsl:strip-space elements="*"/>

  <!-- The document element's schema location, its file name and the file version it names. -->
  <xsl:variable name="location" select="string(/*/@xsi:noNamespaceSchemaLocation)"/>
  <xsl:variable name="schema">
    <xsl:call-template name="after-last-slash">
      <xsl:with-param name="text" select="$location"/>
    </xsl:call-template>
  </xsl:variable>
  <xsl:variable name="version">
    <xsl:variable name="digits" select="substring-before(substring-after($schema, 'kvuxml-'), '.xsd')"/>
    <xsl:if test="starts-with($schema, 'kvuxml-') and $digits != '' and
                  translate($digits, '0123456789', '') = ''">
      <xsl:value-of select="$digits"/>
    </xsl:if>
  </xsl:variable>

  <xsl:template name="after-last-slash">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '/')">
        <xsl:call-template name="after-last-slash">
          <xsl:with-param name="text" select="substring-after($text, '/')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The catalogues' names, "A", "A and B" or "A, B and C". -->
  <xsl:template name="catalogue-names">
    <xsl:for-each select="/exchange/catalogue">
      <xsl:if test="position() != 1">
        <xsl:choose>
          <xsl:when test="position() = last()"> and </xsl:when>
          <xsl:otherwise>, </xsl:otherwise>
        </xsl:choose>
      </xsl:if>
      <xsl:value-of select="@name"/>
    </xsl:for-each>
  </xsl:template>

  <xsl:template name="title">
    <xsl:choose>
      <xsl:when test="count(/exchange/catalogue) = 1">
        <xsl:text>Catalogue </xsl:text>
        <xsl:call-template name="catalogue-names"/>
      </xsl:when>
      <xsl:when test="/exchange/catalogue">
        <xsl:text>Catalogues </xsl:text>
        <xsl:call-template name="catalogue-names"/>
      </xsl:when>
      <xsl:when test="/exchange/@filename != ''">
        <xsl:value-of select="concat('Exchange file ', /exchange/@filename)"/>
      </xsl:when>
      <xsl:when test="/exchange">Exchange file</xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="concat('Document ', name(/*))"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="/">
    <html lang="en">
      <head>
        <title><xsl:call-template name="title"/></title>
        <style>
body { font-family: system-ui, "Segoe UI", Helvetica, Arial, sans-serif; margin: 2em;
       color: #1d2125; background: #fff; line-height: 1.4; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
h2 { font-size: 1.2em; margin: 1.6em 0 .4em; border-bottom: 2px solid #3b6ea5; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .15em 1em; margin: 0; }
dl.facts dt { font-weight: 600; color: #55606b; }
dl.facts dd { margin: 0; }
table { border-collapse: collapse; margin-top: .6em; font-size: .92em; }
th, td { border: 1px solid #c9d1d9; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #eef3f8; }
tbody tr:nth-child(even) { background: #f8fafc; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.inactive { color: #8a939c; }
.empty { color: #8a939c; font-style: italic; }
ul.tree { list-style: none; padding-left: 1.2em; border-left: 1px dotted #c9d1d9; margin: .1em 0; }
ul.tree.top { padding-left: 0; border-left: none; }
.tag { color: #3b6ea5; font-weight: 600; }
.attr { color: #8250df; }
.value { color: #116329; }
.text { white-space: pre-wrap; }
td.none, dd.none { color: #8a939c; font-style: italic; }
footer { margin-top: 2em; font-size: .8em; color: #8a939c; }
        </style>
      </head>
      <body>
        <xsl:apply-templates select="*" mode="document"/>
        <footer>
          <xsl:text>Made by report.xsl</xsl:text>
          <xsl:if test="/exchange/catalogue/part">
            <xsl:text>: one row per part, inactive parts in grey.</xsl:text>
          </xsl:if>
        </footer>
      </body>
    </html>
  </xsl:template>

  <!-- The file's facts: its version (from the schema it names) and schema location. -->
  <xsl:template name="file-facts">
    <dt>File version</dt>
    <xsl:choose>
      <xsl:when test="$version != ''"><dd><xsl:value-of select="$version"/></dd></xsl:when>
      <xsl:otherwise><dd class="none">not named by a kvuxml schema</dd></xsl:otherwise>
    </xsl:choose>
    <dt>Schema</dt>
    <xsl:choose>
      <xsl:when test="$location != ''"><dd><xsl:value-of select="$location"/></dd></xsl:when>
      <xsl:otherwise><dd class="none">none</dd></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A fact that may be empty or absent: "none" then. -->
  <xsl:template name="fact">
    <xsl:param name="term"/>
    <xsl:param name="value"/>
    <dt><xsl:value-of select="$term"/></dt>
    <xsl:choose>
      <xsl:when test="string($value) != ''"><dd><xsl:value-of select="$value"/></dd></xsl:when>
      <xsl:otherwise><dd class="none">none</dd></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- An exchange file: its version, unit and source, and its catalogues. -->
  <xsl:template match="exchange" mode="document">
    <h1><xsl:call-template name="title"/></h1>
    <dl class="facts">
      <xsl:call-template name="file-facts"/>
      <xsl:call-template name="fact">
        <xsl:with-param name="term">Length unit</xsl:with-param>
        <xsl:with-param name="value" select="@units"/>
      </xsl:call-template>
      <xsl:call-template name="fact">
        <xsl:with-param name="term">Source file</xsl:with-param>
        <xsl:with-param name="value" select="@filename"/>
      </xsl:call-template>
      <xsl:call-template name="fact">
        <xsl:with-param name="term">Source folder</xsl:with-param>
        <xsl:with-param name="value" select="@filepath"/>
      </xsl:call-template>
      <dt>Catalogues</dt>
      <dd><xsl:value-of select="count(catalogue)"/></dd>
    </dl>
    <xsl:apply-templates select="catalogue"/>
    <xsl:if test="*[not(self::catalogue)]">
      <h2>Other content</h2>
      <ul class="tree top">
        <xsl:apply-templates select="*[not(self::catalogue)]" mode="tree"/>
      </ul>
    </xsl:if>
  </xsl:template>

  <!-- Any other document element: its facts and the generic listing. -->
  <xsl:template match="*" mode="document">
    <h1>
      <xsl:text>Document </xsl:text>
      <span class="tag"><xsl:value-of select="name()"/></span>
    </h1>
    <dl class="facts">
      <xsl:call-template name="file-facts"/>
    </dl>
    <ul class="tree top">
      <xsl:apply-templates select="." mode="tree"/>
    </ul>
  </xsl:template>

  <xsl:template match="catalogue">
    <xsl:variable name="negative" select="part[number(@count) &lt; 0]"/>
    <!-- The page's heading names a single catalogue already. -->
    <h2>
      <xsl:choose>
        <xsl:when test="count(../catalogue) = 1 and @revision">
          <xsl:value-of select="concat('Revision ', @revision)"/>
        </xsl:when>
        <xsl:when test="count(../catalogue) = 1">Parts</xsl:when>
        <xsl:otherwise>
          <xsl:text>Catalogue </xsl:text>
          <xsl:value-of select="@name"/>
          <xsl:if test="@revision">
            <xsl:value-of select="concat(' (revision ', @revision, ')')"/>
          </xsl:if>
        </xsl:otherwise>
      </xsl:choose>
    </h2>
    <dl class="facts">
      <dt>Parts</dt>
      <dd><xsl:value-of select="count(part)"/></dd>
      <dt>Active parts</dt>
      <dd><xsl:value-of select="count(part[@active = '1'])"/></dd>
      <dt>Pieces</dt>
      <dd>
        <xsl:value-of select="sum(part[number(@count) &gt;= 0]/@count)"/>
        <xsl:if test="$negative">
          <xsl:value-of select="concat(' (in ', count(part[number(@count) &gt;= 0]), ' parts)')"/>
        </xsl:if>
      </dd>
      <xsl:if test="$negative">
        <dt>Negative counts</dt>
        <dd>
          <xsl:value-of select="count($negative)"/>
          <xsl:choose>
            <xsl:when test="count($negative) = 1"> part, not added to the pieces</xsl:when>
            <xsl:otherwise> parts, not added to the pieces</xsl:otherwise>
          </xsl:choose>
        </dd>
      </xsl:if>
    </dl>
    <xsl:choose>
      <xsl:when test="part">
        <table>
          <thead>
            <tr>
              <th>Name</th>
              <th>Code</th>
              <th>Count</th>
              <th>Mass</th>
              <th>Active</th>
              <th>Faces</th>
              <th>Note</th>
              <th>Id</th>
            </tr>
          </thead>
          <tbody>
            <xsl:apply-templates select="part"/>
          </tbody>
        </table>
      </xsl:when>
      <xsl:otherwise>
        <p class="empty">No parts.</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="part">
    <tr>
      <xsl:if test="@active != '1'">
        <xsl:attribute name="class">inactive</xsl:attribute>
      </xsl:if>
      <td><xsl:value-of select="@name"/></td>
      <td><xsl:value-of select="@code"/></td>
      <td class="num"><xsl:value-of select="@count"/></td>
      <td class="num">
        <xsl:choose>
          <xsl:when test="string(number(@mass)) = 'NaN'">
            <xsl:value-of select="@mass"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:value-of select="concat(format-number(@mass, '0.000'), '&#160;kg')"/>
          </xsl:otherwise>
        </xsl:choose>
      </td>
      <td>
        <xsl:choose>
          <xsl:when test="@active = '1'">yes</xsl:when>
          <xsl:otherwise>no</xsl:otherwise>
        </xsl:choose>
      </td>
      <td>
        <xsl:for-each select="face">
          <xsl:if test="position() != 1">, </xsl:if>
          <xsl:value-of select="."/>
        </xsl:for-each>
      </td>
      <td><xsl:value-of select="note"/></td>
      <td class="num"><xsl:value-of select="@id"/></td>
    </tr>
  </xsl:template>

  <!-- The generic listing: an element with its attributes, then its text and children. -->
  <xsl:template match="*" mode="tree">
    <li>
      <span class="tag"><xsl:value-of select="name()"/></span>
      <xsl:for-each select="@*">
        <xsl:text> </xsl:text>
        <span class="attr"><xsl:value-of select="name()"/></span>
        <xsl:text>=</xsl:text>
        <span class="value">
          <xsl:value-of select="concat('&quot;', ., '&quot;')"/>
        </span>
      </xsl:for-each>
      <xsl:if test="node()">
        <ul class="tree">
          <!-- Comments and instructions give nothing: they are not even selected, which keeps
               an element of many comments quick. -->
          <xsl:apply-templates select="node()[not(self::comment() or self::processing-instruction())]"
                               mode="tree"/>
        </ul>
      </xsl:if>
    </li>
  </xsl:template>

  <xsl:template match="text()" mode="tree">
    <li class="text"><xsl:value-of select="."/></li>
  </xsl:template>

  <xsl:template match="comment() | processing-instruction()" mode="tree"/>
</xsl:stylesheet>
